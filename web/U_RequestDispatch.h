#pragma once

#include "support/ZRObject.h"
#include "web/U_HttpThread.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// A request handler: on entry AHeaders holds the request's header lines, AReply is empty and
// AResult is 500; a handler that answers replaces AHeaders with the reply's header lines, fills
// AReply and sets AResult.
using TRequestProcessor = void (*)(std::string_view Method, std::string_view URI,
                                   std::string_view Data, THeaderList& AHeaders,
                                   std::string& AReply, int& AResult);

// Enters Handler under the key Method + "^" + Path for every method and path (methods outer).
// Module start only, before any server exists: the table is read without a lock afterwards.
void RegisterHandler(const std::vector<std::string>& Methods, TRequestProcessor Handler,
                     const std::vector<std::string>& Paths = {"/"});
// Module end: forgets every handler.
void ClearHandlers() noexcept;
// The registered keys in table order (sorted byte by byte).
[[nodiscard]] std::vector<std::string> HandlerKeys();

// True when some key ends with "^" + URI, letter case ignored.
[[nodiscard]] bool PathRegistered(std::string_view URI);

// Dispatches one request: returns the status, leaves the reply's header lines in Headers and the
// reply body in OutputData. Sender is the connection thread, named in the log records.
int ProcessRequest(const TObject* Sender, std::string_view Method, std::string_view URI,
                   THeaderList& Headers, const std::string& InputData, std::string& OutputData);
