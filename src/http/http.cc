/*
 * Implements the header list, query and percent decoding, and the awaitables through which a
 * handler coroutine reads its body and changes thread. Without a RequestHost (a request built in
 * memory), BodyRead and WorkerHop complete at once, giving whatever SetBody or SetBodyError
 * stored. ResponseWriter holds a WriteStatic body as a view until a later Write copies it into its
 * own string, and body() returns whichever of the two holds the reply.
 */
#include "http/http.h"

#include <algorithm>
#include <cctype>

namespace varnel::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Each byte goes to tolower as unsigned char, because a negative char value there is
           // undefined behaviour.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Del comes first, so names such as 'content-type' and 'Content-Type' end up as one field, at the
// end of the list, spelt as given here.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

// An empty pair ('a=1&&b=2') is skipped, and a key without '=' has an empty value. A pair with a
// malformed escape is passed over, so a later pair with the same key can answer. Example:
// 'q=a+b%21&q=c' with key 'q' gives 'a b!'.
std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (v) return v;
  }
  return std::nullopt;
}

void Request::SetBody(std::string body) {
  body_ = std::move(body);
  bodyError_ = varnel::Error();
  // Once the body is settled, a later ReadBody completes without calling the host again.
  bodySettled_ = true;
}

// Swapping with an empty string frees the buffer, which clear() would keep.
void Request::ReleaseBody() { std::string().swap(body_); }

void Request::SetBodyError(varnel::Error err) {
  body_.clear();
  bodyError_ = std::move(err);
  bodySettled_ = true;
}

bool BodyRead::await_ready() const noexcept { return r_.bodySettled_ || r_.host_ == nullptr; }

bool BodyRead::await_suspend(std::coroutine_handle<> h) {
  // When the host returns false the body was settled meanwhile, and the coroutine continues at
  // once without waiting for `resume`.
  return r_.host_->StartBodyRead([h] { h.resume(); });
}

Result<std::string_view> BodyRead::await_resume() const {
  // A stored error wins; otherwise the view is of body_, valid until ReleaseBody or the next
  // SetBody.
  if (!r_.bodyError_.ok()) return Fail(r_.bodyError_);
  return std::string_view(r_.body_);
}

bool WorkerHop::await_ready() const noexcept { return r_.host_ == nullptr || r_.host_->OnWorker(); }

void WorkerHop::await_suspend(std::coroutine_handle<> h) {
  r_.host_->ResumeOnWorker([h] { h.resume(); });
}

void ResponseWriter::WriteHeader(int status) {
  // Zero means unset, so only the first nonzero status counts.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  if (static_.data() != nullptr) {
    // A body held as a view is copied first, so WriteStatic followed by Write keeps both parts in
    // order.
    body_.assign(static_);
    static_ = {};
  }
  body_.append(data);
}

void ResponseWriter::WriteStatic(std::string_view data) {
  // The view is kept only as the whole body so far; an earlier write, or a default view with a
  // null pointer, falls back to a copying Write.
  if (body_.empty() && static_.data() == nullptr && data.data() != nullptr) {
    WriteHeader(200);
    static_ = data;
    return;
  }
  Write(data);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // Any earlier Content-Length would no longer match once the text is appended, so it is dropped.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Each '%' needs two hex digits after it, so '%4' at the end or '%G1' gives nullopt.
      // Example: 'a%2Fb' decodes to 'a/b'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace varnel::http
