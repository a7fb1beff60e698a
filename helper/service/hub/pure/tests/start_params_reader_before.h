#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "pure/start_params_reader.h"

// Test-only: the StartParams reader as it was before its simplification
// (start_params_reader_before.cpp), for start_params_reader_diff_test.
namespace orvalink::hub::reader_before_simplification {

std::variant<StartParams, std::string> ParseStartParams(std::string_view body);

}  // namespace orvalink::hub::reader_before_simplification
