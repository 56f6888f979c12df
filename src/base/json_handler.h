// What every handler of Boost.JSON's basic_parser declares the same way: no size limits beyond the
// parser's own, its error and string types, and nothing to do at the start and end of a document.
#pragma once

#include <cstddef>

#include <boost/json/basic_parser.hpp>

namespace base::json {

struct parserHandlerBase {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
};

}  // namespace base::json
