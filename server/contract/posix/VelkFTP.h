// The automation contract of the type library VELKFTPLib 1.0 as a C++
// interface, for builds where no type-library compiler produces it. The
// vtable order, names and parameter types match VelkFTP.idl beside it.
#pragma once

#include "platform/AutomationTypes.h"

extern const GUID LIBID_VELKFTPLib;   // {755822FC-A0AC-4307-8D64-E3EEDACB5111}
extern const CLSID CLSID_Functions;   // {96F04E16-6B1B-4013-B8EB-22DAD19D7AC5}
extern const IID IID_IFunctions;      // {F11C0644-0E24-49E0-89F1-8EAF25EEBCE9}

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
