#pragma once
// Reading payload fields for filters: a dotted path into the payload, one equality test, and
// the text under which a value is interned for the filter columns.
#include <string>

#include "platform/vectorstore/vector_store.h"

namespace lumora::vectorstore::detail {

// The field at `dotted` ("metadata.bucket"), or nullptr when any step is missing.
const json* lookup(const json& payload, const std::string& dotted);
bool holds(const Condition& c, const json& payload);
// A text equal for exactly the values JSON equality calls equal (2 and 2.0 alike), so that
// values can be interned and compared as small integers.
std::string value_key(const json& v);

}  // namespace lumora::vectorstore::detail
