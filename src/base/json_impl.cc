// Boost.JSON is used in its header-only form; this unit compiles the library.
#include <boost/json/src.hpp>
