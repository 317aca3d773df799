#pragma once
// What the agent's passes need from the status upload, the server commands and the list reports: the
// operations themselves are members of CKvUtil (server/kvutil/kv_util.h, the server/report block); this
// header adds the registered-printer view of a CKvUtil and the pure builders.
#include "config/printers/registered_printers.h"
#include "server/kvutil/kv_util.h"
#include "server/report/server_commands.h"
#include "server/report/status_document.h"

// The registered printers of this object's settings file, with protocol ids from its model list.
inline RegisteredPrinterFile RegisteredPrinterFileOf(const CKvUtil& util) {
  return RegisteredPrinterFile{util.SettingsPath(), &util.modelList, &CKvUtil::FindProtocolId};
}
