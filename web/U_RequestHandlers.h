#pragma once

#include "web/U_HttpThread.h"

#include <string>
#include <string_view>

class TDomainList;

// The origin check of a page's request: the Origin and Referer headers asked of the trusted-
// domain list (which may ask the user). Trusted: AHeaders becomes the three CORS lines. Not
// trusted: AHeaders is emptied and AResult set to 403. An Origin holding a control character
// is never echoed and never shown to the user: it is answered as an untrusted Origin.
bool CheckOrigin(TDomainList& DomainList, THeaderList& AHeaders, int& AResult);

// "OPTIONS" on "/": the browser's pre-flight; 200 with the CORS lines or 403.
void HandleOptions(std::string_view Method, std::string_view URI, std::string_view Data,
                   THeaderList& AHeaders, std::string& AReply, int& AResult);
// "POST" on "/": a page's command for the plug-in, through the plug-in host.
void HandlePost(std::string_view Method, std::string_view URI, std::string_view Data,
                THeaderList& AHeaders, std::string& AReply, int& AResult);
