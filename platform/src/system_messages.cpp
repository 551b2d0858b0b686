// Our own texts for the compound-file service's status codes. Texts of codes that come with
// an element or file name carry the insert %1 where the quoted name belongs; codes that come
// from reads, writes, seeks, enumeration or Stat have no name to give, so no insert.
#include "system_messages.h"

namespace platform_detail {
namespace {

struct Entry {
  HRESULT code;
  const char* text;
};

constexpr Entry kTable[] = {
    {S_OK, "The operation completed successfully.\r\n"},
    {S_FALSE, "The operation did not give the expected result.\r\n"},
    {STG_E_INVALIDFUNCTION, "The operation is not allowed here.\r\n"},
    {STG_E_FILENOTFOUND, "%1 could not be found.\r\n"},
    {STG_E_PATHNOTFOUND, "The path of %1 does not exist.\r\n"},
    {STG_E_TOOMANYOPENFILES, "Too many files are open.\r\n"},
    {STG_E_ACCESSDENIED, "Access to %1 is denied.\r\n"},
    {STG_E_INSUFFICIENTMEMORY, "There is not enough memory to complete the operation.\r\n"},
    {STG_E_INVALIDPOINTER, "A pointer given to the operation is not valid.\r\n"},
    {STG_E_NOMOREFILES, "There are no more entries.\r\n"},
    {STG_E_DISKISWRITEPROTECTED, "The disk is write-protected.\r\n"},
    {STG_E_SEEKERROR, "A seek error occurred.\r\n"},
    {STG_E_WRITEFAULT, "A disk error occurred while writing.\r\n"},
    {STG_E_READFAULT, "A disk error occurred while reading.\r\n"},
    {STG_E_SHAREVIOLATION, "%1 is in use by another program.\r\n"},
    {STG_E_LOCKVIOLATION, "A lock held by another program prevents the operation.\r\n"},
    {STG_E_FILEALREADYEXISTS, "%1 already exists.\r\n"},
    {STG_E_INVALIDPARAMETER, "A parameter is not valid.\r\n"},
    {STG_E_MEDIUMFULL, "There is not enough space on the disk.\r\n"},
    {STG_E_INVALIDHEADER, "%1 is not a compound file.\r\n"},
    {STG_E_INVALIDNAME, "%1 is not a valid name.\r\n"},
    {STG_E_INVALIDFLAG, "The access mode is not valid.\r\n"},
    {STG_E_INUSE, "The element is in use\r\n"},
    {STG_E_REVERTED, "The element was removed or its changes were reverted.\r\n"},
    {STG_E_DOCFILECORRUPT, "The compound file is damaged.\r\n"},
    {STG_E_DOCFILETOOLARGE, "The compound file is too large\r\n"},
    {E_NOTIMPL, "Not implemented\r\n"},
    {E_OUTOFMEMORY, "Not enough memory resources are available.\r\n"},
    {E_INVALIDARG, "An argument is not valid.\r\n"},
};

}  // namespace

const char* SystemText(HRESULT code) {
  for (const Entry& e : kTable) {
    if (e.code == code) return e.text;
  }
  return nullptr;
}

}  // namespace platform_detail
