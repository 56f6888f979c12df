// JSON answers and small request-body decoding shared by every handler.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/http.h"

namespace service {

// Status and one JSON value followed by a line feed.
void reply(net::ResponseWriter& w, int status, const base::json::Value& value);
// The failure body {"error": message}; the message becomes the request record's reason.
void failure(net::ResponseWriter& w, int status, const std::string& message);
// {"ok": true}
base::json::Value okValue();

using AllowedFields = std::map<std::string, size_t>;
using FormValues = std::map<std::string, std::vector<std::string>>;

// Decodes a small JSON object body into one string per field under the per-field byte limits.
base::Result<FormValues> decodeFormJSON(const net::Request& r, const AllowedFields& allowed);
// First value of a form field, or empty.
std::string formValue(const FormValues& f, const std::string& name);

// null -> "", number -> its text, string -> trimmed, true -> "1", false -> "0"; arrays/objects fail.
bool scalarString(const base::json::Value& v, std::string& out);

}  // namespace service
