// The listener and the HTTP side of the endpoint. HTTP requests are read by
// hand up to the blank line, because Go's net/rpc client ends its CONNECT
// request with bare line feeds, which Beast's parser refuses; the header
// block is then given CRLF line ends and parsed by Beast, and responses are
// serialised by Beast.
#include "platform/netrpc/server.h"

#include <ctime>
#include <future>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/log/logger.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server_impl.h"

namespace platform::netrpc {

namespace http = boost::beast::http;

Server::Impl::Impl(Options o) : options(std::move(o)) {}

// Splits at the last dot, so "Arith.Multiply" looks up service "Arith" and method "Multiply", and
// "a.b.c" looks up service "a.b" and method "c". On any miss it returns nullptr and leaves
// net/rpc's error text, naming the whole string, in `error`. The returned entry is owned by its
// service's map.
const MethodEntry* Server::Impl::Find(std::string_view sm, std::string& error) const {
  const size_t dot = sm.rfind('.');
  if (dot == std::string_view::npos) {
    error = fmt::format("rpc: service/method request ill-formed: {}", sm);
    return nullptr;
  }
  auto svc = services.find(std::string(sm.substr(0, dot)));
  if (svc == services.end()) {
    error = fmt::format("rpc: can't find service {}", sm);
    return nullptr;
  }
  auto m = svc->second.methods.find(std::string(sm.substr(dot + 1)));
  if (m == svc->second.methods.end()) {
    error = fmt::format("rpc: can't find method {}", sm);
    return nullptr;
  }
  return m->second.get();
}

namespace {

// The escaping the status page's template applies to every value.
std::string HtmlEscape(std::string_view s) {
  // Each escaped character becomes its entity, and NUL becomes the UTF-8 bytes of U+FFFD; for
  // example "a<b" turns into "a&lt;b".
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string Server::Impl::DebugPage() const {
  // Services and methods in name order, the layout of net/rpc's page.
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  for (const auto& [name, svc] : services) {
    page += "\n\t<hr>\n\tService " + HtmlEscape(name) +
            "\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th align=center>Calls</th>\n\t\t";
    for (const auto& [mname, m] : svc.methods) {
      // Each counter is loaded on its own, so the counts on one page need not come from the same
      // instant.
      page += fmt::format(
          "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>{}({}, {}) error</td>\n\t\t\t<td "
          "align=center>{}</td>\n\t\t\t</tr>\n\t\t",
          HtmlEscape(mname), HtmlEscape(m->method.argTypeName), HtmlEscape(m->method.replyTypeName),
          m->calls.load());
    }
    page += "\n\t\t</table>\n\t";
  }
  page += "\n\t</body>\n\t</html>";
  return page;
}

// Keyed by the raw pointer so that Untrack, called from the destructor, can find the entry without
// a shared_ptr. Stop later locks the stored value to reach every live session.
void Server::Impl::Track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(conns_mu);
  conns[c.get()] = c;
}

void Server::Impl::Untrack(Conn* c) {
  {
    std::lock_guard lock(conns_mu);
    conns.erase(c);
  }
  // fetch_sub returns the count before the decrement. Only the close that takes it from
  // maxConnections to one below can find accepting paused. With 4096, before==4096 leaves 4095.
  // The resume is posted because accept_paused is only touched on accept_strand.
  const size_t before = open_conns.fetch_sub(1);
  if (before == options.maxConnections && !stopping.load()) {
    asio::post(accept_strand, [this] {
      if (accept_paused && !stopping.load()) {
        accept_paused = false;
        Accept();
      }
    });
  }
}

namespace {

// Formats the current time in UTC for the Date header, in the form "Sun, 06 Nov 1994 08:49:37
// GMT".
std::string HttpDate() {
  char buf[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Position just past the blank line that ends an HTTP header block (line
// ends may be CRLF or bare LF), or npos.
size_t HeaderEnd(std::string_view b) {
  // Each line feed is tested for an empty line right after it. In "GET / HTTP/1.0\n\n" the first
  // '\n' is at 14 and b[15] is '\n', so it returns 16. With CRLF ends the "\n\r\n" case returns
  // just past the second '\n'.
  for (size_t i = b.find('\n'); i != std::string_view::npos; i = b.find('\n', i + 1)) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::string WithCrlf(std::string_view b) {
  std::string out;
  out.reserve(b.size() + 32);
  for (size_t i = 0; i < b.size(); ++i) {
    // Adds '\r' only where it is missing, so "a\nb\r\n" becomes "a\r\nb\r\n". At worst, with all
    // bare LFs, the text doubles in length.
    if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) out += '\r';
    out += b[i];
  }
  return out;
}

// One per accepted TCP connection. It serves HTTP requests one after another until a CONNECT hands
// the socket to the call stream, or until an error, the deadline or Close ends it. Pending
// handlers hold shared_ptrs, which keep it alive.
class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::Impl* impl, tcp::socket socket)
      : impl_(impl), strand_(impl->io.get_executor()), socket_(std::move(socket)), timer_(strand_) {
    // Counted from construction until the destructor's Untrack, so the connection limit covers
    // sessions whose first request has not yet arrived.
    impl_->open_conns.fetch_add(1);
  }
  ~HttpSession() override { impl_->Untrack(this); }

  // Needs an owning shared_ptr already, since shared_from_this is used. It is tracked before the
  // first read so that Stop can reach it.
  void Start() {
    impl_->Track(shared_from_this());
    asio::dispatch(strand_, [self = shared_from_this()] { self->NextRequest(); });
  }

  void Close() override {
    // Callable from any thread. Shut runs on the strand so that it never overlaps a read or write
    // handler.
    asio::dispatch(strand_, [self = shared_from_this()] { self->Shut(); });
  }

 private:
  // Everything below runs on strand_.
  void Shut() {
    // closed_ makes Shut run at most once. Connect also sets it after moving the socket away, so a
    // later Shut does nothing to the handed-off socket.
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // One deadline covers the idle wait and the whole request, so a client
  // that trickles its header cannot hold the connection.
  void NextRequest() {
    // Re-arming cancels any earlier wait, which then completes with an error and returns. The
    // handler holds only a weak pointer, so the timer does not keep the session alive.
    timer_.expires_after(impl_->options.httpReadTimeout);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Shut();
    });
    // Parses before reading, because a previous read may already hold a pipelined request.
    ParseBuffered();
  }

  void ReadMore(std::function<void()> then) {
    const size_t old = buf_.size();
    // The buffer grows by a 4096-byte window, and the completion trims it back to the bytes
    // actually received. The continuation captures only this; the copied self keeps the session
    // alive while it runs.
    buf_.resize(old + 4096);
    socket_.async_read_some(asio::buffer(buf_.data() + old, 4096),
                            asio::bind_executor(strand_, [self = shared_from_this(), old, then = std::move(then)](
                                                             const boost::system::error_code& ec, size_t n) {
                              self->buf_.resize(old + n);
                              if (ec || self->closed_) return self->Shut();
                              then();
                            }));
  }

  void ParseBuffered() {
    const size_t end = HeaderEnd(buf_);
    if (end == std::string::npos) {
      // Checked before reading more, so an unterminated header can grow buf_ to at most
      // httpHeaderLimit-1+4096 bytes before the 431.
      if (buf_.size() >= impl_->options.httpHeaderLimit) {
        return Respond(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                       "431 Request Header Fields Too Large", false);
      }
      return ReadMore([this] { ParseBuffered(); });
    }
    // The header block may exceed the limit only by its final line end of up to two bytes.
    if (end > impl_->options.httpHeaderLimit + 2) {
      return Respond(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                     "431 Request Header Fields Too Large", false);
    }
    http::request_parser<http::empty_body> parser;
    // Twice the limit because WithCrlf can double the text. eager(false) stops Beast after the
    // header, and the empty body type never reads one.
    parser.header_limit(static_cast<uint32_t>(impl_->options.httpHeaderLimit * 2));
    parser.eager(false);
    // Leading blank lines before a request line are tolerated, as Go does.
    size_t start = 0;
    while (start < end && (buf_[start] == '\r' || buf_[start] == '\n')) ++start;
    const std::string header = WithCrlf(std::string_view(buf_).substr(start, end - start));
    boost::system::error_code ec;
    parser.put(asio::buffer(header), ec);
    if (ec || !parser.is_header_done()) {
      return Respond(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request", false);
    }
    // Only the header is consumed; body bytes and any pipelined request stay in buf_.
    buf_.erase(0, end);
    req_ = parser.release();
    if (parser.chunked()) {
      // Bodies are never needed here; without a length they cannot be
      // skipped, so the connection ends after the answer.
      keep_alive_ = false;
      body_left_ = 0;
    } else {
      keep_alive_ = req_.keep_alive();
      // A request with no Content-Length has no body to skip. An oversized declared body is
      // refused before any of it is read.
      body_left_ = parser.content_length().value_or(0);
      if (body_left_ > impl_->options.httpBodyLimit) {
        return Respond(http::status::payload_too_large, "text/plain; charset=utf-8",
                       "413 Request Entity Too Large", false);
      }
    }
    SkipBody();
  }

  void SkipBody() {
    // Buffered bytes are discarded first. For example, with Content-Length 100 and 60 bytes
    // buffered, 60 are erased, 40 remain, and another read follows. Bytes past the body stay for
    // the next request.
    const size_t have = std::min<size_t>(buf_.size(), body_left_);
    buf_.erase(0, have);
    body_left_ -= have;
    if (body_left_ > 0) return ReadMore([this] { SkipBody(); });
    Route();
  }

  static std::string_view PathOf(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    return target;
  }

  void Route() {
    const auto target = req_.target();
    const std::string_view path = PathOf(std::string_view(target.data(), target.size()));
    if (path == kRpcPath) {
      if (req_.method() != http::verb::connect) {
        return Respond(http::status::method_not_allowed, "text/plain; charset=utf-8", "405 must CONNECT\n",
                       keep_alive_);
      }
      return Connect();
    }
    if (path == kDebugPath) {
      return Respond(http::status::ok, "text/html; charset=utf-8", impl_->DebugPage(), keep_alive_);
    }
    // Only the 404 carries the nosniff header.
    Respond(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n", keep_alive_, true);
  }

  void Connect() {
    // The deadline is cancelled because an open call stream has no idle limit. The status line
    // ends in bare LFs, the form net/rpc clients read.
    timer_.cancel();
    auto line = std::make_shared<std::string>(fmt::format("HTTP/1.0 {}\n\n", kConnectedStatus));
    asio::async_write(socket_, asio::buffer(*line),
                      asio::bind_executor(strand_, [self = shared_from_this(), line](const boost::system::error_code& ec,
                                                                                     size_t) {
                        if (ec || self->closed_) return self->Shut();
                        self->closed_ = true;  // the socket now belongs to the call stream
                        // buf_ goes with the socket, so bytes of a first call sent right behind
                        // the CONNECT header are not lost.
                        StartRpcConn(self->impl_, std::move(self->socket_), std::move(self->buf_));
                      }));
  }

  void Respond(http::status status, std::string_view type, std::string body, bool keep_alive,
               bool nosniff = false) {
    // A zero request version falls back to HTTP/1.1. The response lives in a shared_ptr held by
    // the handler until the write ends. A HEAD gets the headers with an empty body.
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version() ? req_.version() : 11);
    res->set(http::field::content_type, std::string(type));
    if (nosniff) res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::date, HttpDate());
    if (req_.method() != http::verb::head) res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(keep_alive);
    http::async_write(socket_, *res,
                      asio::bind_executor(strand_, [self = shared_from_this(), res, keep_alive](
                                                       const boost::system::error_code& ec, size_t) {
                        // Error responses pass keep_alive false, so the write is followed by Shut.
                        // Otherwise req_ is cleared and the next request gets a fresh deadline.
                        if (ec || !keep_alive || self->closed_) return self->Shut();
                        self->req_ = {};
                        self->NextRequest();
                      }));
  }

  Server::Impl* impl_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  // Bytes received but not yet consumed: the rest of a header, body bytes still to skip, or
  // pipelined requests.
  std::string buf_;
  http::request<http::empty_body> req_;
  bool keep_alive_ = false;
  // Bytes of the current request body still to be discarded.
  size_t body_left_ = 0;
  bool closed_ = false;
};

}  // namespace

// Runs on accept_strand with at most one async_accept outstanding. Each completion starts the next
// accept, and the stopping check makes the chain end after Stop.
void Server::Impl::Accept() {
  if (!acceptor || !acceptor->is_open() || stopping.load()) return;
  if (open_conns.load() >= options.maxConnections) {
    // Back-pressure: the kernel's backlog holds new callers until a
    // connection ends (Untrack resumes accepting).
    accept_paused = true;
    return;
  }
  acceptor->async_accept(io, asio::bind_executor(accept_strand, [this](const boost::system::error_code& ec,
                                                                       tcp::socket socket) {
    // operation_aborted is what Stop's close of the acceptor produces.
    if (ec == asio::error::operation_aborted || stopping.load()) return;
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // replies are whole when written
      std::make_shared<HttpSession>(this, std::move(socket))->Start();
      Accept();
      return;
    }
    // Out of descriptors or a connection reset before accept: retry after
    // a pause rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(accept_strand, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](const boost::system::error_code&) { Accept(); });
  }));
}

Server::Server(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Stop returns at once if the server never started or is already stopping.
Server::~Server() { Stop(); }

Status Server::Register(std::string service, std::vector<Method> methods) {
  if (service.empty()) return Fail(Error::Generic("rpc.Register: no service name for type"));
  // An empty service name, a repeated name or an empty method list is refused, and nothing is
  // added.
  if (impl_->services.contains(service)) return Fail(Error::Generic("rpc: service already defined: " + service));
  if (methods.empty()) {
    return Fail(Error::Generic("rpc.Register: type " + service + " has no exported methods of suitable type"));
  }
  Service svc{service, {}};
  for (Method& m : methods) {
    auto entry = std::make_unique<MethodEntry>();
    // For example "Arith" and "Multiply" give "Arith.Multiply". The name is copied before m is
    // moved, and emplace keeps the first of two methods with the same name.
    entry->fullName = service + "." + m.name;
    std::string name = m.name;
    entry->method = std::move(m);
    svc.methods.emplace(std::move(name), std::move(entry));
  }
  impl_->services.emplace(std::move(service), std::move(svc));
  return {};
}

std::string Server::DebugPage() const { return impl_->DebugPage(); }

Result<uint16_t> Server::Start(uint16_t port) {
  Impl& im = *impl_;
  boost::system::error_code ec;
  tcp::acceptor acc(im.io);
  // Dual-stack first: one IPv6 socket that also takes IPv4 callers.
  acc.open(tcp::v6(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (ec) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
  }
  if (!acc.is_open()) {
    ec.clear();
    acc.open(tcp::v4(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(tcp::v4(), port), ec);
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error(ErrorKind::kErrno, ec.value(), fmt::format("listen tcp :{}: {}", port, ec.message())));
  // Read back from the socket, so port 0 reports the port the kernel chose.
  const uint16_t bound = acc.local_endpoint().port();
  im.acceptor.emplace(std::move(acc));
  {
    std::lock_guard lock(im.wait_mu);
    // Set under wait_mu so that Wait, which checks it under the same mutex, cannot miss it.
    im.started = true;
  }
  // The work guard keeps the I/O threads running while no handler is queued; Stop releases it.
  im.work.emplace(im.io.get_executor());
  asio::post(im.accept_strand, [&im] { im.Accept(); });
  im.threads.Start();
  return bound;
}

void Server::Wait() {
  std::unique_lock lock(impl_->wait_mu);
  // Before Start this returns at once, since started is false.
  impl_->wait_cv.wait(lock, [&] { return !impl_->started || impl_->stopped; });
}

void Server::Stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.wait_mu);
    // exchange lets only the first caller proceed; later callers return without waiting for the
    // stop.
    if (!im.started || im.stopping.exchange(true)) return;
  }
  std::promise<void> closed;
  asio::post(im.accept_strand, [&im, &closed] {
    boost::system::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
    closed.set_value();
  });
  // The acceptor is closed on its own strand. Stop blocks until that is done, which is why it
  // cannot run on a server thread.
  closed.get_future().wait();
  // From here no connection is accepted; close those there are.
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(im.conns_mu);
    for (auto& [raw, weak] : im.conns) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  // Sessions are closed after conns_mu is released, because dropping the last reference runs
  // Untrack, which takes that mutex.
  for (auto& c : all) c->Close();
  all.clear();
  // Running calls finish; their answers reach closed connections, which
  // report them undelivered.
  im.threads.WaitIdle();
  // Dropping the guard lets the threads run out. After the join, restart and poll run whatever
  // handlers were still queued.
  im.work.reset();
  im.io.stop();
  im.threads.Join();
  // Handlers left in the queue still owe their callbacks.
  im.io.restart();
  im.io.poll();
  {
    std::lock_guard lock(im.wait_mu);
    im.stopped = true;
  }
  // Wakes every Wait caller, since stopped is now true.
  im.wait_cv.notify_all();
}

}  // namespace platform::netrpc
