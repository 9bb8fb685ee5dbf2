// The automation contract of the type library VELKFTPLib 1.2 as C++
// interfaces, for builds where no type-library compiler produces it. The
// vtable order, names and parameter types match VelkFTP.idl beside it.
#pragma once

#include "platform/base/AutomationTypes.h"

extern const GUID LIBID_VELKFTPLib;   // {755822FC-A0AC-4307-8D64-E3EEDACB5111}
extern const CLSID CLSID_Functions;   // {96F04E16-6B1B-4013-B8EB-22DAD19D7AC5}
extern const IID IID_IFunctions;      // {F11C0644-0E24-49E0-89F1-8EAF25EEBCE9}
extern const IID IID_IFunctions2;     // {3E0A11B1-0618-4218-AACB-6AAF24281A16}
extern const IID IID_IFunctions3;     // {52E62F0F-5741-4700-9450-B1F44CBA0C03}
// The dispinterface _IFunctionsEvents, which connected sinks implement.
extern const IID DIID__IFunctionsEvents;  // {BFA0EDB8-C347-4D1F-85C3-D588F3D91AF9}

struct IFunctions : IDispatch {
  // slot 7, DISPID 1
  virtual HRESULT STDMETHODCALLTYPE ExpressPutFile(BSTR server, BSTR localfile, BSTR remotefilename,
                                                   VARIANT username, VARIANT password, VARIANT port,
                                                   VARIANT passive, VARIANT transfertype, LONG* result) = 0;
  // slot 8, DISPID 2
  virtual HRESULT STDMETHODCALLTYPE ExpressGetFile(BSTR server, BSTR remotefile, VARIANT username,
                                                   VARIANT password, VARIANT port, VARIANT passive,
                                                   VARIANT localfilename, VARIANT transfertype,
                                                   VARIANT failifexists, LONG* result) = 0;
  // slot 9, DISPID 3
  virtual HRESULT STDMETHODCALLTYPE Connect(BSTR host, VARIANT port, VARIANT username, VARIANT password,
                                            VARIANT acct, VARIANT fwhost, VARIANT fwusername,
                                            VARIANT fwpassword, VARIANT fwport, VARIANT logontype,
                                            VARIANT transfertype, VARIANT passive, LONG* result) = 0;
  // slot 10, DISPID 4
  virtual HRESULT STDMETHODCALLTYPE GetCurrentDirectory(BSTR* result) = 0;
  // slot 11, DISPID 5
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // slot 12, DISPID 6
  virtual HRESULT STDMETHODCALLTYPE ExecuteCommand(BSTR command, BSTR* result) = 0;
  // slot 13, DISPID 7 (property get)
  virtual HRESULT STDMETHODCALLTYPE get_ReturnMessage(BSTR* pVal) = 0;
  // slot 14, DISPID 8
  virtual HRESULT STDMETHODCALLTYPE SetCurrentDirectory(BSTR directory, LONG* result) = 0;
  // slot 15, DISPID 9
  virtual HRESULT STDMETHODCALLTYPE PutFile(BSTR localfile, BSTR remotefile, VARIANT passive,
                                            VARIANT transfertype, LONG* result) = 0;
  // slot 16, DISPID 10
  virtual HRESULT STDMETHODCALLTYPE GetFile(BSTR remotefile, VARIANT localfile, VARIANT passive,
                                            VARIANT transfertype, LONG* result) = 0;

 protected:
  ~IFunctions() = default;
};

struct IFunctions2 : IFunctions {
  // slots 17 and 18, DISPID 20
  virtual HRESULT STDMETHODCALLTYPE get_Timeout(LONG* seconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Timeout(LONG seconds) = 0;
  // slot 19, DISPID 21
  virtual HRESULT STDMETHODCALLTYPE get_LastError(BSTR* text) = 0;
  // slot 20, DISPID 22
  virtual HRESULT STDMETHODCALLTYPE ListDirectory(VARIANT path, VARIANT passive, VARIANT details,
                                                  BSTR* listing) = 0;
  // slots 21 and 22, DISPID 23
  virtual HRESULT STDMETHODCALLTYPE get_LogFile(BSTR* path) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LogFile(BSTR path) = 0;
  // slots 23 and 24, DISPID 24
  virtual HRESULT STDMETHODCALLTYPE get_Security(LONG* mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Security(LONG mode) = 0;
  // slots 25 and 26, DISPID 25
  virtual HRESULT STDMETHODCALLTYPE get_TrustedCertificate(BSTR* fingerprint) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TrustedCertificate(BSTR fingerprint) = 0;
  // slot 27, DISPID 26
  virtual HRESULT STDMETHODCALLTYPE CancelTransfer() = 0;

 protected:
  ~IFunctions2() = default;
};

struct IFunctions3 : IFunctions2 {
  // slot 28, DISPID 40
  virtual HRESULT STDMETHODCALLTYPE get_LastErrorCode(LONG* code) = 0;
  // slot 29, DISPID 41
  virtual HRESULT STDMETHODCALLTYPE get_ReplyText(BSTR* text) = 0;
  // slot 30, DISPID 42
  virtual HRESULT STDMETHODCALLTYPE DeleteFile(BSTR path, LONG* result) = 0;
  // slot 31, DISPID 43
  virtual HRESULT STDMETHODCALLTYPE RenameFile(BSTR from, BSTR to, LONG* result) = 0;
  // slot 32, DISPID 44
  virtual HRESULT STDMETHODCALLTYPE MakeDirectory(BSTR path, VARIANT parents, LONG* result) = 0;
  // slot 33, DISPID 45
  virtual HRESULT STDMETHODCALLTYPE RemoveDirectory(BSTR path, VARIANT recursive, LONG* result) = 0;
  // slot 34, DISPID 46
  virtual HRESULT STDMETHODCALLTYPE FileExists(BSTR path, LONG* result) = 0;
  // slot 35, DISPID 47
  virtual HRESULT STDMETHODCALLTYPE FileSize(BSTR path, double* size) = 0;
  // slot 36, DISPID 48
  virtual HRESULT STDMETHODCALLTYPE FileTime(BSTR path, BSTR* time) = 0;
  // slot 37, DISPID 49
  virtual HRESULT STDMETHODCALLTYPE SetFileTime(BSTR path, BSTR time, LONG* result) = 0;
  // slot 38, DISPID 70
  virtual HRESULT STDMETHODCALLTYPE PutFiles(BSTR localpattern, BSTR remotedir, VARIANT recursive, VARIANT passive,
                                             LONG* result) = 0;
  // slot 39, DISPID 71
  virtual HRESULT STDMETHODCALLTYPE GetFiles(BSTR remotepattern, BSTR localdir, VARIANT recursive, VARIANT passive,
                                             LONG* result) = 0;
  // slot 40, DISPID 72
  virtual HRESULT STDMETHODCALLTYPE Synchronize(BSTR localdir, BSTR remotedir, BSTR direction, VARIANT deleteextra,
                                                VARIANT criteria, VARIANT passive, LONG* result) = 0;
  // slots 41 and 42, DISPID 73
  virtual HRESULT STDMETHODCALLTYPE get_Connections(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Connections(LONG count) = 0;
  // slot 43, DISPID 74
  virtual HRESULT STDMETHODCALLTYPE get_BatchResults(BSTR* text) = 0;
  // slot 44, DISPID 75
  virtual HRESULT STDMETHODCALLTYPE get_BatchCount(LONG* count) = 0;
  // slot 45, DISPID 76
  virtual HRESULT STDMETHODCALLTYPE get_BatchFailures(LONG* count) = 0;
  // slots 46 and 47, DISPID 50
  virtual HRESULT STDMETHODCALLTYPE get_Resume(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Resume(LONG value) = 0;
  // slots 48 and 49, DISPID 51
  virtual HRESULT STDMETHODCALLTYPE get_Verify(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Verify(LONG value) = 0;
  // slots 50 and 51, DISPID 52
  virtual HRESULT STDMETHODCALLTYPE get_PreserveTime(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_PreserveTime(LONG value) = 0;
  // slots 52 and 53, DISPID 53
  virtual HRESULT STDMETHODCALLTYPE get_Retries(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Retries(LONG value) = 0;
  // slots 54 and 55, DISPID 54
  virtual HRESULT STDMETHODCALLTYPE get_RetryPause(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RetryPause(LONG value) = 0;
  // slot 56, DISPID 77
  virtual HRESULT STDMETHODCALLTYPE PutFilesAndRemove(BSTR localpattern, BSTR remotedir, VARIANT recursive,
                                                      VARIANT passive, LONG* result) = 0;
  // slot 57, DISPID 78
  virtual HRESULT STDMETHODCALLTYPE GetFilesAndRemove(BSTR remotepattern, BSTR localdir, VARIANT recursive,
                                                      VARIANT passive, LONG* result) = 0;

 protected:
  ~IFunctions3() = default;
};
