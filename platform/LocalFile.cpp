// The temporary file's life, the same on every system: it is removed
// unless it was committed over its target.
#include "platform/LocalFile.h"

namespace platform {

LocalFile::~LocalFile() { Discard(); }

void LocalFile::Discard() {
  Close();
  if (m_temporary) RemoveFile(m_path);
  m_temporary = false;
}

bool LocalFile::CommitTo(const std::string& target, bool mayReplace) {
  if (!m_temporary || !Close()) return false;
  if (!ReplaceFile(m_path, target, mayReplace)) return false;
  m_temporary = false;
  return true;
}

}  // namespace platform
