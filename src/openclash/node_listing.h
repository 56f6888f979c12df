// The node listing of the core API, spliced from the controller's reply without decoding it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace openclash {

// The node listing the core API answers with: the controller's "/proxies" reply (JSON that passed
// the controller call's check) with the member "prepared" set, then a line feed, escaped as the web
// encoder escapes ("<", ">", "&", U+2028 and U+2029 as \u escapes). The reply is passed on as its
// bytes, the member spliced in before the closing brace and the few characters that need it escaped
// on the way, so that a listing of thousands of nodes is neither decoded into a tree nor copied
// as a whole.
// Only a reply whose top level already has a member "prepared" (or a member name written with
// escapes, which might be one) is decoded and encoded again, the member replaced.
class nodeListing {
 public:
  // nullopt when the reply is not a JSON object. The reply must outlive the listing.
  static std::optional<nodeListing> of(std::string_view reply, bool prepared);
  // The listing's length in bytes.
  std::size_t size() const { return size_; }
  // Hands the listing to `out` in order, in pieces; false once `out` has refused one.
  bool write(const std::function<bool(std::string_view)>& out) const;
  // The whole listing as one string.
  std::string text() const;

 private:
  nodeListing() = default;

  std::string_view reply_;
  std::size_t open_ = 0;   // offset of the opening brace
  std::size_t close_ = 0;  // offset of the closing brace
  std::size_t extra_ = 0;  // bytes the escapes add
  std::size_t size_ = 0;
  std::string_view insert_;  // the member as spliced in
  std::string rebuilt_;      // the listing encoded again, when it is
};

}  // namespace openclash
