#include "lib/error_text.h"

#include <cstdint>
#include <cstdio>

#include "lib/error_codes.h"

namespace {

struct ErrorEntry {
  int code;
  const char* name;
  const char* text;
};

// The texts stand exactly as the client has always printed them.
constexpr ErrorEntry kErrors[] = {
#define ZORVA_ERROR_ENTRY(name, number, text) {name, #name, text},
    ZORVA_ERROR_CODES(ZORVA_ERROR_ENTRY)
#undef ZORVA_ERROR_ENTRY
};

struct ResultName {
  uint32_t code;
  const char* name;
};

// The VirtualBox and COM result codes VBoxManage prints, under VirtualBox's
// own names (those of the COM layer on Linux where both forms exist).
constexpr ResultName kResultNames[] = {
    {0x80BB0001u, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80BB0002u, "VBOX_E_INVALID_VM_STATE"},
    {0x80BB0003u, "VBOX_E_VM_ERROR"},
    {0x80BB0004u, "VBOX_E_FILE_ERROR"},
    {0x80BB0005u, "VBOX_E_IPRT_ERROR"},
    {0x80BB0006u, "VBOX_E_PDM_ERROR"},
    {0x80BB0007u, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80BB0008u, "VBOX_E_HOST_ERROR"},
    {0x80BB0009u, "VBOX_E_NOT_SUPPORTED"},
    {0x80BB000Au, "VBOX_E_XML_ERROR"},
    {0x80BB000Bu, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80BB000Cu, "VBOX_E_OBJECT_IN_USE"},
    {0x80BB000Du, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80BB000Eu, "VBOX_E_MAXIMUM_REACHED"},
    {0x80BB000Fu, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80BB0010u, "VBOX_E_TIMEOUT"},
    {0x80BB0011u, "VBOX_E_DND_ERROR"},
    {0x80004001u, "E_NOTIMPL"},
    {0x80004002u, "E_NOINTERFACE"},
    {0x80004003u, "E_POINTER"},
    {0x80004004u, "E_ABORT"},
    {0x80004005u, "E_FAIL"},
    {0x8000FFFFu, "E_UNEXPECTED"},
    {0x80040111u, "NS_ERROR_NOT_AVAILABLE"},
    {0x80040154u, "NS_ERROR_FACTORY_NOT_REGISTERED"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE"},
    {0x800706BEu, "RPC_S_CALL_FAILED"},
};

}  // namespace

const char* error_text(int code) {
  for (const ErrorEntry& entry : kErrors) {
    if (entry.code == code) return entry.text;
  }
  // One buffer per thread, so that two threads naming unknown codes at once
  // do not write over each other's text.
  static thread_local char unknown[32];
  snprintf(unknown, sizeof unknown, "Error %d", code);
  return unknown;
}

const char* error_code_name(int code) {
  for (const ErrorEntry& entry : kErrors) {
    if (entry.code == code) return entry.name;
  }
  for (const ResultName& entry : kResultNames) {
    if (entry.code == static_cast<uint32_t>(code)) return entry.name;
  }
  return nullptr;
}

std::string describe_code(int code) {
  std::string text = std::to_string(code);
  if (const char* name = error_code_name(code)) text = text + " (" + name + ")";
  return text;
}
