// Fuzzes the HTTP/1.1 response parser and the body framings: any input must end
// in a response or an error, within the limits, without crashing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "net/http1.h"

namespace {

using namespace velkin;

// Hands out the input in small pieces, so that lines cross read boundaries.
class MemoryStream : public net::Stream {
 public:
  MemoryStream(asio::any_io_executor ex, std::string data) : ex_(std::move(ex)), data_(std::move(data)) {}
  net::Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    size_t piece = 1 + (pos_ * 7 + 3) % 97;
    size_t n = std::min({buf.size(), data_.size() - pos_, piece});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<base::Err> Write(asio::const_buffer) override { co_return nullptr; }
  net::Task<base::Err> ShutdownWrite() override { co_return nullptr; }
  void Close() override {}
  asio::any_io_executor GetExecutor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  size_t pos_ = 0;
};

net::Task<void> Parse(std::shared_ptr<MemoryStream> s, bool head) {
  auto reader = std::make_shared<net::http1::Reader>(s);
  auto resp = co_await net::http1::ReadResponse(reader, head, 4096, nullptr);
  if (!resp.ok()) co_return;
  char buf[512];
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await resp->body->Read(asio::buffer(buf));
    if (!n.ok() || *n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto s = std::make_shared<MemoryStream>(io.get_executor(), std::move(input));
  asio::co_spawn(io, Parse(s, data[0] & 1), asio::detached);
  io.run();
  return 0;
}
