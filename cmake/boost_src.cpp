// Compiles the header-only sources of Boost.JSON and Boost.URL exactly once.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
