#pragma once
// The built-in calculator tool.
#include <expected>
#include <string>

#include <boost/json/value.hpp>

namespace quillmere::host::calc {

struct CalcError {
  std::string error_class;
  std::string message;
  std::string_view class_name() const { return error_class; }
};

// The calculator's JSON result for the call's arguments, or its error.
std::expected<boost::json::value, CalcError> run_calc(const boost::json::value& arguments);

}  // namespace quillmere::host::calc
