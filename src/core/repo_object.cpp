#include "core/repo_object.h"

#include "core/random.h"

namespace {
constexpr char TEMP_ID_PREFIX[] = "__mltemp__";
}

bool isTempID(std::string_view id) { return id.starts_with(TEMP_ID_PREFIX); }

std::string make_temp_id() { return TEMP_ID_PREFIX + random_string(10); }
