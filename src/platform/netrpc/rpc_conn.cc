// The call stream of one connection after CONNECT.
//
// Reading: bytes are read into one buffer of at most one maximal message
// (plus its count), so a connection never buffers more than that. Requests
// are decoded in order; each decoded call goes to the worker pool, and
// reading continues while fewer than maxPendingPerConnection calls of this
// connection are unanswered. Reading also continues while paused, up to the
// buffer's limit, so that end-of-stream is seen even while calls run.
//
// Writing: replies are encoded on the I/O thread in the order they are
// queued (the encoder's type definitions are part of the stream) and
// written one at a time; a write that makes no progress for writeStall
// closes the connection.
//
// Invariant: every Reply::onReplyWritten of a call that ran is called
// exactly once, through Finish().
#include <deque>

#include "platform/gob/encoder.h"
#include "platform/log/logger.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server_impl.h"

namespace platform::netrpc {

namespace {

class RpcConn : public Conn, public std::enable_shared_from_this<RpcConn> {
 public:
  RpcConn(Server::Impl* impl, tcp::socket socket, std::string leftover)
      : impl_(impl),
        socket_(std::move(socket)),
        in_(std::move(leftover)),
        write_timer_(socket_.get_executor()),
        decoder_(impl->options.gob) {
    impl_->open_conns.fetch_add(1);
  }
  ~RpcConn() override { impl_->Untrack(this); }

  void Start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    impl_->Track(shared_from_this());
    Pump();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    write_timer_.cancel();
    // Replies not yet on the wire will never be.
    while (!out_.empty()) {
      Outgoing o = std::move(out_.front());
      out_.pop_front();
      Finish(std::move(o.onWritten), false);
    }
  }

 private:
  struct Outgoing {
    std::string bytes;
    std::function<void(bool)> onWritten;
  };
  enum class Expect { kHeader, kBody };

  size_t BufferCap() const { return impl_->options.gob.maxMessage + 16; }
  bool Paused() const { return pending_ >= impl_->options.maxPendingPerConnection; }

  // Decodes what has arrived, then reads more if there is room.
  void Pump() {
    if (closed_) return;
    while (!Paused() && consumed_ < in_.size()) {
      auto step = DecodeNext(std::string_view(in_).substr(consumed_));
      if (!step) return Fail(step.error());
      if (!*step) {
        // A value that cannot complete within the buffer never will.
        if (in_.size() - consumed_ >= BufferCap()) {
          return Fail(Error(ErrorKind::kGob, gob::kMalformed, "gob: value exceeds the message limit"));
        }
        break;
      }
      consumed_ += **step;
      if (closed_) return;
    }
    // Keep the unread tail at the front of the buffer.
    in_.erase(0, consumed_);
    consumed_ = 0;
    if (in_.empty() && in_.capacity() > 4096) std::string().swap(in_);
    if (!reading_ && in_.size() < BufferCap()) Read();
  }

  // Waits for readability and then reads what is there straight into the
  // buffer, so an idle connection holds no read buffer at all.
  void Read() {
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      const size_t room = std::min<size_t>(self->BufferCap() - self->in_.size(), 16 * 1024);
      const size_t old = self->in_.size();
      self->in_.resize(old + room);
      boost::system::error_code rec;
      const size_t n = self->socket_.read_some(asio::buffer(self->in_.data() + old, room), rec);
      self->in_.resize(old + (rec ? 0 : n));
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->Read();
      if (rec) {
        // End of stream or a reset: the caller has gone; replies still
        // owed to it are not delivered.
        return self->Close();
      }
      self->Pump();
    });
  }

  void Fail(const Error& e) {
    Logf("rpc: closing connection from {}: {}", Peer(), e.text());
    Close();
  }

  std::string Peer() const {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return "unknown peer";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string() + ":" + std::to_string(ep.port());
  }

  // Decodes the next message of the request stream; the bytes it used, or
  // nullopt when it has not fully arrived.
  Result<std::optional<size_t>> DecodeNext(std::string_view stream) {
    if (expect_ == Expect::kHeader) {
      gob::Value header;
      auto got = decoder_.Decode(stream, &RequestType(), &header);
      if (!got) {
        return platform::Fail(Error(ErrorKind::kGob, got.error().code(),
                            "rpc: server cannot decode request: " + got.error().text()));
      }
      if (!*got) return std::nullopt;
      if (!(*got)->hasValue) return (*got)->consumed;  // a type definition
      service_method_ = std::move(header.fields[0].s);
      seq_ = header.fields[1].u;
      lookup_error_.clear();
      method_ = impl_->Find(service_method_, lookup_error_);
      expect_ = Expect::kBody;
      return (*got)->consumed;
    }

    gob::Value arg;
    auto got = decoder_.Decode(stream, method_ ? method_->method.argType : nullptr, &arg);
    if (!got) {
      if (got.error().code() == gob::kMalformed) return platform::Fail(got.error());
      // A well-formed argument of the wrong type: answered like any failed
      // call, and the stream goes on past the message.
      auto frame = gob::NextFrame(stream, impl_->options.gob.maxMessage);
      expect_ = Expect::kHeader;
      ++pending_;
      Answer(service_method_, seq_, got.error().text(), nullptr, {}, {});
      return (*frame)->headerSize + (*frame)->bodySize;
    }
    if (!*got) return std::nullopt;
    if (!(*got)->hasValue) return (*got)->consumed;
    expect_ = Expect::kHeader;
    ++pending_;
    if (!method_) {
      Answer(service_method_, seq_, lookup_error_, nullptr, {}, {});
    } else {
      Dispatch(method_, std::move(service_method_), seq_, std::move(arg));
    }
    return (*got)->consumed;
  }

  void Dispatch(const MethodEntry* m, std::string service_method, uint64_t seq, gob::Value arg) {
    impl_->pool.Submit([self = shared_from_this(), m, service_method = std::move(service_method), seq,
                        arg = std::move(arg)]() mutable {
      const_cast<MethodEntry*>(m)->calls.fetch_add(1);
      Reply reply = m->method.call(arg);
      asio::post(self->socket_.get_executor(),
                 [self, m, service_method = std::move(service_method), seq, reply = std::move(reply)]() mutable {
                   self->Answer(service_method, seq, reply.error, m->method.replyType, reply.value,
                                std::move(reply.onReplyWritten));
                 });
    });
  }

  // Queues the response for one call; `reply_type` null sends the empty
  // struct that stands in for a reply when `error` is set.
  void Answer(const std::string& service_method, uint64_t seq, const std::string& error,
              const gob::Type* reply_type, const gob::Value& reply, std::function<void(bool)> on_written) {
    if (closed_) {
      --pending_;
      Finish(std::move(on_written), false);
      return;
    }
    gob::Value header = gob::Value::Zero(ResponseType());
    header.fields[0].s = service_method;
    header.fields[1].u = seq;
    header.fields[2].s = error;
    Outgoing o{{}, std::move(on_written)};
    encoder_.Encode(ResponseType(), header, o.bytes);
    if (!error.empty() || reply_type == nullptr) {
      encoder_.Encode(InvalidReplyType(), gob::Value{}, o.bytes);
    } else {
      encoder_.Encode(*reply_type, reply, o.bytes);
    }
    out_.push_back(std::move(o));
    if (!writing_) WriteFront();
  }

  void WriteFront() {
    if (out_.empty() || closed_) return;
    writing_ = true;
    written_ = 0;
    WriteSome();
  }

  void WriteSome() {
    write_timer_.expires_after(impl_->options.writeStall);
    write_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        Logf("rpc: closing connection from {}: reply write stalled", self->Peer());
        self->Close();
      }
    });
    const std::string& bytes = out_.front().bytes;
    socket_.async_write_some(
        asio::buffer(bytes.data() + written_, bytes.size() - written_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->write_timer_.cancel();
          if (self->closed_) {
            self->writing_ = false;
            return;
          }
          if (ec) {
            self->writing_ = false;
            self->Close();
            return;
          }
          self->written_ += n;
          if (self->written_ < self->out_.front().bytes.size()) return self->WriteSome();
          Outgoing done = std::move(self->out_.front());
          self->out_.pop_front();
          self->writing_ = false;
          --self->pending_;
          self->Finish(std::move(done.onWritten), true);
          self->WriteFront();
          self->Pump();  // a slot may have opened
        });
  }

  void Finish(std::function<void(bool)> cb, bool delivered) {
    if (closed_ && delivered) delivered = false;
    if (!cb) return;
    impl_->pool.Submit([cb = std::move(cb), delivered] { cb(delivered); });
  }

  Server::Impl* impl_;
  tcp::socket socket_;
  std::string in_;
  size_t consumed_ = 0;
  bool reading_ = false;
  bool closed_ = false;
  asio::steady_timer write_timer_;
  std::deque<Outgoing> out_;
  bool writing_ = false;
  size_t written_ = 0;
  size_t pending_ = 0;  // calls read but not yet answered on the wire

  gob::Decoder decoder_;
  gob::Encoder encoder_;
  Expect expect_ = Expect::kHeader;
  std::string service_method_;
  uint64_t seq_ = 0;
  const MethodEntry* method_ = nullptr;
  std::string lookup_error_;
};

}  // namespace

void StartRpcConn(Server::Impl* impl, tcp::socket socket, std::string leftover) {
  std::make_shared<RpcConn>(impl, std::move(socket), std::move(leftover))->Start();
}

}  // namespace platform::netrpc
