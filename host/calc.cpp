/*
 * Answers every calculator call with an `internal_error` result, without looking at the arguments.
 */
#include "host/calc.hpp"

namespace quillmere::host::calc {

std::expected<boost::json::value, CalcError> run_calc(const boost::json::value&) {
  return std::unexpected(CalcError{"internal_error", "quillmere_calc is not available in this build yet"});
}

}  // namespace quillmere::host::calc
