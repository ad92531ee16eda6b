// A receipt printer for load runs: a loopback TCP listener that reads and
// discards everything, keeping only counts, so a long run costs no memory.
// Prints "PORT <n>" once listening and rewrites the status file every
// 100 ms (and on SIGINT/SIGTERM, before exiting) with
// "bytes=<total> connections=<accepted> finished=<closed by the peer>".
// With --hold <file>, a printer that reads nothing while that file exists:
// its connections are accepted and read once the file is gone.
// Usage: receipt_sink <status-file> [--hold <file>]
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Counts {
  uint64_t bytes = 0;
  uint64_t connections = 0;
  uint64_t finished = 0;
};

// One printer connection; keeps itself alive while reads are pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Counts& counts) : socket_(std::move(socket)), counts_(counts) {}
  void Read() {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      self->counts_.bytes += n;
      if (ec) {
        ++self->counts_.finished;
        return;
      }
      self->Read();
    });
  }

 private:
  tcp::socket socket_;
  Counts& counts_;
  std::array<char, 1 << 16> buf_;
};

void writeStatus(const std::string& path, const Counts& c) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "bytes=" << c.bytes << " connections=" << c.connections << " finished=" << c.finished << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--hold") == 0)) {
    std::fprintf(stderr, "usage: receipt_sink <status-file> [--hold <file>]\n");
    return 2;
  }
  const std::string statusPath = argv[1];
  const std::string holdPath = argc == 4 ? argv[3] : "";
  auto holding = [&] { return !holdPath.empty() && std::filesystem::exists(holdPath); };
  std::vector<std::shared_ptr<Session>> held;  // accepted while holding, not read yet
  asio::io_context io;
  Counts counts;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "receipt_sink: %s\n", ec.message().c_str());
    return 1;
  }

  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code aec, tcp::socket socket) {
      if (!aec) {
        ++counts.connections;
        auto session = std::make_shared<Session>(std::move(socket), counts);
        if (holding()) {
          held.push_back(std::move(session));
        } else {
          session->Read();
        }
      }
      accept();
    });
  };
  accept();

  asio::steady_timer timer(io);
  std::function<void()> tick = [&] {
    if (!held.empty() && !holding()) {
      for (const auto& session : held) session->Read();
      held.clear();
    }
    writeStatus(statusPath, counts);
    timer.expires_after(std::chrono::milliseconds(100));
    timer.async_wait([&](boost::system::error_code tec) {
      if (!tec) tick();
    });
  };
  tick();

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](boost::system::error_code, int) {
    writeStatus(statusPath, counts);
    io.stop();
  });

  std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  io.run();
  return 0;
}
