// The call stream of one connection after CONNECT.
//
// Reading (under rmu_; only one read is outstanding, so one thread at a
// time): bytes are read into a buffer of at most one maximal message (plus
// its count), so a connection never buffers more than that, and an idle
// one buffers nothing. Requests are decoded in order while fewer than
// maxPendingPerConnection calls of this connection are unanswered; past
// that, decoding pauses until a reply has been written (back-pressure).
// Reading itself goes on while paused, up to the buffer's limit, so that
// end-of-stream is seen even while calls run. The read is armed again
// before the calls of a batch start; the calls then run on the reading
// thread itself, one after another, and CallThreads hands the I/O and the
// calls still waiting to other threads when one of them runs long, so each
// call runs concurrently with the rest.
//
// Writing (under mu_): a reply is encoded into the outgoing buffer as its
// call ends (the encoder's type definitions are part of the stream, so
// encoding follows wire order), and the thread that finds no write in
// progress writes the buffer straight from its own thread. Replies that
// arrive during a write are sent together by the next write, and so are
// the replies of the calls read together (see Dispatch), so under load one
// system call carries many replies. When the socket takes no more, the
// rest waits for writability on the I/O side; a write that makes no
// progress for writeStall closes the connection.
//
// Closing shuts the socket down at once; the descriptor itself is released
// with the object, so a thread still holding it never reaches another
// connection's socket.
//
// Invariant: every Reply::onReplyWritten of a call that ran is called
// exactly once: true when the last byte of its reply has been handed to
// the socket, false when the connection closed first.
#include <sys/socket.h>

#include <cerrno>
#include <deque>

#include "platform/gob/encoder.h"
#include "platform/log/logger.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server_impl.h"

namespace platform::netrpc {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

class RpcConn : public Conn, public std::enable_shared_from_this<RpcConn> {
 public:
  RpcConn(Server::Impl* impl, tcp::socket socket, std::string leftover)
      : impl_(impl),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        write_timer_(impl->io),
        in_(std::move(leftover)),
        decoder_(impl->options.gob) {
    impl_->open_conns.fetch_add(1);
  }
  ~RpcConn() override { impl_->Untrack(this); }

  void Start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    impl_->Track(shared_from_this());
    std::vector<CallThreads::Call> batch;
    {
      std::lock_guard lock(rmu_);
      Pump(batch);
    }
    Dispatch(std::move(batch));
  }

  void Close() override {
    std::vector<Callback> undelivered;
    {
      std::lock_guard lock(mu_);
      CloseLocked(undelivered);
    }
    for (auto& cb : undelivered) cb(false);
  }

 private:
  using Callback = std::function<void(bool)>;
  // A reply in the outgoing stream: its call is answered once the stream
  // has been written up to `end`.
  struct Queued {
    uint64_t end;
    Callback onWritten;
  };
  enum class Expect { kHeader, kBody };

  size_t BufferCap() const { return impl_->options.gob.maxMessage + 16; }

  // --- reading ------------------------------------------------------------

  // Decodes what has arrived into `batch`, then arms a read if there is
  // room. Caller holds rmu_.
  void Pump(std::vector<CallThreads::Call>& batch) {
    if (closed_.load()) return;
    size_t consumed = 0;
    while (consumed < in_.size()) {
      if (!Admit()) break;
      auto step = DecodeNext(std::string_view(in_).substr(consumed), batch);
      if (!step) return Fail(step.error());
      if (!*step) {
        // A value that cannot complete within the buffer never will.
        if (in_.size() - consumed >= BufferCap()) {
          return Fail(Error(ErrorKind::kGob, gob::kMalformed, "gob: value exceeds the message limit"));
        }
        break;
      }
      consumed += **step;
      if (closed_.load()) return;
    }
    // Keep the unread tail at the front; an emptied buffer is given back so
    // that idle connections hold none.
    in_.erase(0, consumed);
    if (in_.empty() && in_.capacity() > kReadChunk) std::string().swap(in_);
    if (!read_armed_ && in_.size() < BufferCap()) ArmRead();
  }

  // Whether another call may be decoded; if not, marks decoding paused so
  // that the reply that frees a slot resumes it.
  bool Admit() {
    std::lock_guard lock(mu_);
    if (pending_ < impl_->options.maxPendingPerConnection) return true;
    paused_ = true;
    return false;
  }

  void ArmRead() {
    read_armed_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->OnReadable(ec);
    });
  }

  void OnReadable(const boost::system::error_code& ec) {
    std::vector<CallThreads::Call> batch;
    {
      std::lock_guard lock(rmu_);
      read_armed_ = false;
      if (closed_.load()) return;
      if (ec) return Close();
      const size_t room = std::min(BufferCap() - in_.size(), kReadChunk);
      const size_t old = in_.size();
      ssize_t n = 0;
      in_.resize_and_overwrite(old + room, [&](char* p, size_t) {
        n = ::recv(fd_, p + old, room, MSG_DONTWAIT);
        return old + (n > 0 ? static_cast<size_t>(n) : 0);
      });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ArmRead();
        return;
      }
      if (n <= 0) {
        // End of stream or a reset: the caller has gone; replies still
        // owed to it are not delivered.
        return Close();
      }
      Pump(batch);
    }
    Dispatch(std::move(batch));
  }

  // Starts the calls of a batch (see CallThreads::Run). The replies of a
  // batch of several calls go out together: they are held (corked) until
  // an entry queued behind the batch's calls writes them, which runs once
  // the calls before it have run or, when one of them runs long, have been
  // handed to other threads; a reply that ends later is written at once.
  void Dispatch(std::vector<CallThreads::Call> batch) {
    if (batch.size() > 1) {
      {
        std::lock_guard lock(mu_);
        ++corked_;
      }
      batch.push_back([self = shared_from_this()] { self->Uncork(); });
    }
    impl_->threads.Run(std::move(batch));
  }

  void Uncork() {
    std::vector<Callback> delivered, undelivered;
    bool resume = false;
    {
      std::unique_lock lock(mu_);
      --corked_;
      if (!writing_ && !closed_.load() && !out_.empty()) Flush(lock, delivered, undelivered, resume);
    }
    Finish(delivered, undelivered, resume);
  }

  void Resume() {
    asio::post(impl_->io, [self = shared_from_this()] {
      std::vector<CallThreads::Call> batch;
      {
        std::lock_guard lock(self->rmu_);
        self->Pump(batch);
      }
      self->Dispatch(std::move(batch));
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
  // nullopt when it has not fully arrived. A complete call is added to
  // `batch`; a call that cannot run is answered at once.
  Result<std::optional<size_t>> DecodeNext(std::string_view stream, std::vector<CallThreads::Call>& batch) {
    if (expect_ == Expect::kHeader) {
      auto got = decoder_.Decode(stream, &RequestType(), &header_);
      if (!got) {
        return platform::Fail(Error(ErrorKind::kGob, got.error().code(),
                                    "rpc: server cannot decode request: " + got.error().text()));
      }
      if (!*got) return std::nullopt;
      if (!(*got)->hasValue) return (*got)->consumed;  // a type definition
      seq_ = header_.fields[1].u;
      lookup_error_.clear();
      method_ = impl_->Find(header_.fields[0].s, lookup_error_);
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
      Answer(header_.fields[0].s, seq_, got.error().text(), nullptr, {}, {}, true);
      return (*frame)->headerSize + (*frame)->bodySize;
    }
    if (!*got) return std::nullopt;
    if (!(*got)->hasValue) return (*got)->consumed;
    expect_ = Expect::kHeader;
    if (!method_) {
      Answer(header_.fields[0].s, seq_, lookup_error_, nullptr, {}, {}, true);
    } else {
      {
        std::lock_guard lock(mu_);
        ++pending_;
      }
      batch.push_back([self = shared_from_this(), m = method_, seq = seq_, arg = std::move(arg)] {
        // A call whose caller has gone is not started: nobody would read it.
        if (self->closed_.load()) return self->Unanswered();
        m->calls.fetch_add(1, std::memory_order_relaxed);
        Reply reply = m->method.call(arg);
        self->Answer(m->fullName, seq, reply.error, m->method.replyType, reply.value,
                     std::move(reply.onReplyWritten), false);
      });
    }
    return (*got)->consumed;
  }

  // --- writing ------------------------------------------------------------

  // Queues the response for one call and writes it unless a write is in
  // progress; `reply_type` null sends the empty struct that stands in for a
  // reply when `error` is set. `uncounted`: a call answered as it is read,
  // which holds no pending slot yet (its reply frees the one it takes).
  void Answer(std::string_view service_method, uint64_t seq, const std::string& error,
              const gob::Type* reply_type, const gob::Value& reply, Callback on_written, bool uncounted) {
    std::vector<Callback> delivered, undelivered;
    bool resume = false;
    {
      std::unique_lock lock(mu_);
      if (uncounted) ++pending_;
      if (closed_.load()) {
        --pending_;
        if (on_written) undelivered.push_back(std::move(on_written));
      } else {
        const size_t before = out_.size();
        header_out_.fields[0].s.assign(service_method);
        header_out_.fields[1].u = seq;
        header_out_.fields[2].s = error;
        encoder_.Encode(ResponseType(), header_out_, out_);
        if (!error.empty() || reply_type == nullptr) {
          encoder_.Encode(InvalidReplyType(), gob::Value{}, out_);
        } else {
          encoder_.Encode(*reply_type, reply, out_);
        }
        encoded_ += out_.size() - before;
        queued_.push_back({encoded_, std::move(on_written)});
        if (!writing_ && corked_ == 0) Flush(lock, delivered, undelivered, resume);
      }
    }
    Finish(delivered, undelivered, resume);
  }

  void Unanswered() {
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      --pending_;
      resume = TakeResume();
    }
    if (resume) Resume();
  }

  // Writes out_ until it is empty or the socket is full. Caller holds mu_
  // through `lock`, which is released around each system call; replies
  // queued meanwhile go out with the next one.
  void Flush(std::unique_lock<std::mutex>& lock, std::vector<Callback>& delivered,
             std::vector<Callback>& undelivered, bool& resume) {
    writing_ = true;
    while (!out_.empty() && !closed_.load()) {
      std::string chunk;
      chunk.swap(spare_);
      chunk.swap(out_);
      in_send_ = true;
      lock.unlock();
      size_t sent = 0;
      bool failed = false;
      while (sent < chunk.size()) {
        const ssize_t n = ::send(fd_, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        break;
      }
      lock.lock();
      in_send_ = false;
      written_ += sent;
      // Replies whose last byte was accepted count as delivered, also when
      // the caller read them and hung up while send() was running.
      Delivered(delivered);
      if (failed) CloseLocked(undelivered);
      if (closed_.load()) {
        DropQueued(undelivered);
        break;
      }
      if (sent < chunk.size()) {
        // The socket is full: the rest goes first once it drains.
        chunk.erase(0, sent);
        chunk.append(out_);
        out_.swap(chunk);
        WaitWritable();
        resume = TakeResume();
        return;  // writing_ stays set: the I/O side goes on
      }
      chunk.clear();
      if (chunk.capacity() <= 64 * 1024) spare_.swap(chunk);
    }
    writing_ = false;
    resume = TakeResume();
  }

  // Answers every call whose reply has been written in full. Caller holds mu_.
  void Delivered(std::vector<Callback>& delivered) {
    while (!queued_.empty() && queued_.front().end <= written_) {
      if (queued_.front().onWritten) delivered.push_back(std::move(queued_.front().onWritten));
      queued_.pop_front();
      --pending_;
    }
  }

  bool TakeResume() {
    if (!paused_ || pending_ >= impl_->options.maxPendingPerConnection || closed_.load()) return false;
    paused_ = false;
    return true;
  }

  void WaitWritable() {
    const uint64_t gen = ++write_gen_;
    write_timer_.expires_after(impl_->options.writeStall);
    write_timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (gen != self->write_gen_ || self->closed_.load()) return;
      }
      Logf("rpc: closing connection from {}: reply write stalled", self->Peer());
      self->Close();
    });
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
      std::vector<Callback> delivered, undelivered;
      bool resume = false;
      {
        std::unique_lock lock(self->mu_);
        ++self->write_gen_;
        self->write_timer_.cancel();
        if (self->closed_.load()) return;
        if (ec) {
          self->CloseLocked(undelivered);
        } else {
          self->Flush(lock, delivered, undelivered, resume);
        }
      }
      self->Finish(delivered, undelivered, resume);
    });
  }

  // Caller holds mu_. Replies not yet on the wire never will be. While a
  // send() is running without the lock, the replies in it are left for
  // Flush to settle, since only it knows how many bytes went out.
  void CloseLocked(std::vector<Callback>& undelivered) {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    write_timer_.cancel();
    if (!in_send_) DropQueued(undelivered);
  }

  // Caller holds mu_; the connection is closed.
  void DropQueued(std::vector<Callback>& undelivered) {
    for (auto& q : queued_) {
      if (q.onWritten) undelivered.push_back(std::move(q.onWritten));
      --pending_;
    }
    queued_.clear();
    out_.clear();
    out_.shrink_to_fit();
  }

  void Finish(std::vector<Callback>& delivered, std::vector<Callback>& undelivered, bool resume) {
    for (auto& cb : delivered) cb(true);
    for (auto& cb : undelivered) cb(false);
    if (resume) Resume();
  }

  Server::Impl* impl_;
  tcp::socket socket_;
  const int fd_;  // valid for the life of the object; see Close
  asio::steady_timer write_timer_;
  std::atomic<bool> closed_{false};
  bool in_send_ = false;  // a Flush is inside send() without mu_; guarded by mu_

  // Reading; guarded by rmu_.
  std::mutex rmu_;
  std::string in_;
  bool read_armed_ = false;
  gob::Decoder decoder_;
  Expect expect_ = Expect::kHeader;
  gob::Value header_ = gob::Value::Zero(RequestType());
  uint64_t seq_ = 0;
  const MethodEntry* method_ = nullptr;
  std::string lookup_error_;

  // Writing and the count of unanswered calls; guarded by mu_ (taken after
  // rmu_ when both are held).
  std::mutex mu_;
  size_t pending_ = 0;  // calls read but not yet answered on the wire
  bool paused_ = false;
  gob::Encoder encoder_;
  gob::Value header_out_ = gob::Value::Zero(ResponseType());
  std::string out_;    // encoded, not yet handed to the socket
  std::string spare_;  // a drained buffer kept for the next write
  std::deque<Queued> queued_;
  uint64_t encoded_ = 0;  // stream bytes encoded so far
  uint64_t written_ = 0;  // stream bytes handed to the socket
  bool writing_ = false;
  size_t corked_ = 0;  // batches whose replies are held for one write
  uint64_t write_gen_ = 0;
};

}  // namespace

void StartRpcConn(Server::Impl* impl, tcp::socket socket, std::string leftover) {
  std::make_shared<RpcConn>(impl, std::move(socket), std::move(leftover))->Start();
}

}  // namespace platform::netrpc
