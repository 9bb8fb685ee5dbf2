// What a download's local file does the same on every system: nothing
// visible changes unless it was committed.
#include "platform/files/LocalFile.h"

namespace platform {

LocalFile::~LocalFile() { Discard(); }

void LocalFile::Discard() {
  Close();
  CloseTarget();
  if (m_plan != Plan::None && m_plan != Plan::Direct && !m_path.empty()) RemoveFile(m_path);
  m_plan = Plan::None;
  m_path.clear();
  m_targetPath.clear();
}

bool LocalFile::OpenDownload(const std::string& target, bool mayReplace, bool byName) {
  Discard();
  if (target.empty() || target.find('\0') != std::string::npos) {
    SetRefusal(Refusal::BadName);
    return false;
  }
  m_mayReplace = mayReplace;
  if (PlanDownload(target, byName)) return true;
  const unsigned long why = SystemError();
  Discard();
  SetSystemError(why);
  return false;
}

bool LocalFile::OpenWouldFail(const std::string& target, bool mayReplace) {
  bool refused;
  unsigned long why;
  {
    LocalFile file;
    refused = !file.OpenDownload(target, mayReplace);
    why = SystemError();
  }
  // For the reason the caller gives, past the clean-up.
  SetSystemError(why);
  return refused;
}

void LocalFile::SyncBeforeCommit() {
  if (m_plan == Plan::Replace || m_plan == Plan::CopyInto) Sync();
}

bool LocalFile::CommitDownload() {
  if (m_plan == Plan::None) return false;
  const bool done = CommitPlanned();
  if (done) {
    m_plan = Plan::None;
    m_path.clear();
  }
  Discard();
  return done;
}

}  // namespace platform
