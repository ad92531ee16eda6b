#include "printer/utils.h"

#include <cerrno>
#include <iterator>
#include <mutex>

#include <iconv.h>

#include <boost/algorithm/hex.hpp>
#include <fmt/format.h>

namespace varnel::printer {
namespace {

// Owns an iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) ::iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

Result<std::string> UTF8ToGB18030(std::string_view text) {
  // Opening a converter costs more than a page header's conversion (and 32
  // KiB of tables each time), so one is kept and shared, never destroyed
  // (print jobs may still run while the process exits); each conversion
  // starts from its initial state.
  struct Shared {
    IconvHandle cd{"GB18030", "UTF-8"};
    std::mutex mu;
  };
  static Shared* const shared = new Shared;
  const IconvHandle& cd = shared->cd;
  if (!cd.valid()) return Fail(Error::New("gb18030: encoder not available"));
  std::scoped_lock lock(shared->mu);
  ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  std::string out;
  // GB18030 needs at most 4 bytes per character, and UTF-8 at least 1.
  out.resize(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());  // iconv does not write through it
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  if (::iconv(cd.get(), &in, &inLeft, &dst, &outLeft) == static_cast<size_t>(-1)) {
    int err = errno;
    size_t at = text.size() - inLeft;
    if (err == EILSEQ || err == EINVAL) {
      return Fail(Error::New(ErrorKind::kInvalid, fmt::format("gb18030: invalid UTF-8 at byte {}", at)));
    }
    return Fail(Error::New(fmt::format("gb18030: conversion failed at byte {}", at)));
  }
  out.resize(out.size() - outLeft);
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  try {
    boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(out));
  } catch (const boost::algorithm::hex_decode_error&) {
    return Fail(Error::New(ErrorKind::kInvalid, "invalid hexadecimal text"));
  }
  return out;
}

}  // namespace varnel::printer
