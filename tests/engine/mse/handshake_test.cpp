// Both sides of the exchange: against each other, and against scripted peers
// that probe each boundary.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "engine/mse/handshake.h"
#include "engine/mse/stream.h"
#include "tests/engine/mse/scripted_peers.h"

namespace hv::mse::test {
namespace {

using namespace std::chrono_literals;

// Drives the MSE handshake over the two sockets of a Pair: first the real initiator against the
// real responder, then one real side against a script in which a table row bends a value. A case
// builds its own io_context, Pair and seeded random source, launches both sides together through
// run_all, and then reads the futures. error_of gives the failure text, with "" for success, and
// get() hands over the result. After a success most tests go on to exchange data through the
// returned read_ahead and ciphers, since bytes taken from the socket past the handshake are found
// there.
const InfoHash kTorrent = hash_of(0x42);
// Shares the responder's table with kTorrent, so a lookup has to pick the right entry. It also
// serves as the info hash that is known but disagrees with the key.
const InfoHash kOther = hash_of(0x17);

// Runs `op` on `s`, closing `s` when it fails so the peer sees the end.
template <class T>
asio::awaitable<T> closing_on_error(Socket& s, asio::awaitable<T> op) {
  try {
    // Awaiting inside the try is what lets the handler see a failure. Handing `op` back without
    // awaiting it would let its exception surface in the caller instead.
    co_return co_await std::move(op);
  } catch (...) {
    // Without the close, a peer still waiting for bytes would stay suspended until its own
    // timeout, if it has one.
    s.close();
    // The rethrow keeps the first error, which the tests compare word for word.
    throw;
  }
}

// A plain function, not a coroutine: it builds the awaitable, and the handshake starts when
// run_all runs it. The same hash is the key and the info hash inside the handshake, as the
// responder demands.
asio::awaitable<MseOutgoingResult> initiate(Socket& s, RandomSource& rng) {
  return closing_on_error(s, mse_handshake_outgoing(s, kTorrent, make_handshake(kTorrent, 'A'), rng));
}

// The long default timeout keeps slow machines from failing ordinary cases; the stall test passes
// 300ms instead.
asio::awaitable<IncomingHandshake> respond(Socket& s, MsePolicy policy, RandomSource& rng,
                                           std::chrono::milliseconds timeout = 10000ms) {
  static const InfoHash torrents[] = {kOther, kTorrent};
  // Static because this function returns before the handshake has run, so a local table would be
  // gone by the time it is looked up.
  static const SkeyTable table = SkeyTable::build(torrents);
  // The label at the end is part of the expected text when a forced policy refuses plaintext, so
  // changing it breaks that row.
  return closing_on_error(s, mse_handshake_incoming(s, policy, table, timeout, rng, "127.0.0.1:6881"));
}

TEST(Handshake, OurInitiatorAgainstOurResponderCarriesDataBothWays) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    asio::io_context ctx;
    Pair p(ctx);
    // The two sides draw from different seeds, such as 3 and 3000, so they don't produce the same
    // keys.
    SeededRandom ra(seed), rb(seed * 1000);
    auto [fi, fr] = run_all(ctx, initiate(p.a, ra), respond(p.b, MsePolicy::Preferred, rb));
    MseOutgoingResult out = fi.get();
    IncomingHandshake in = fr.get();
    // The ciphers are dereferenced below, so the test stops here if the outcome was a plaintext
    // answer.
    ASSERT_EQ(out.kind, MseOutgoingResult::Kind::Established);
    EXPECT_TRUE(in.encrypted);
    EXPECT_EQ(in.handshake, make_handshake(kTorrent, 'A'));
    EXPECT_EQ(in.skey, kTorrent);

    // Responder answers with its handshake and a message; the initiator
    // answers back; both read through the wrappers.
    EncryptedWriter<Socket&> wb(p.b, in.ciphers->encryptor);
    // Starts from read_ahead: the handshake reads in bulk and may have taken bytes of the
    // following data off the socket. A reader on the bare socket would miss them, and the RC4
    // stream would be out of step from there on.
    EncryptedReader<Socket&> rb_reader(p.b, in.ciphers->decryptor, in.read_ahead);
    EncryptedWriter<Socket&> wa(p.a, out.ciphers->encryptor);
    EncryptedReader<Socket&> ra_reader(p.a, out.ciphers->decryptor, out.read_ahead);
    Handshake reply = make_handshake(kTorrent, 'B');
    std::vector<std::uint8_t> msg_b(reply.begin(), reply.end());
    // Growing the vector keeps the 68 handshake bytes in front and fills the rest with 0x33, 5068
    // bytes in all.
    msg_b.resize(68 + 5000, 0x33);
    std::vector<std::uint8_t> msg_a(7000, 0x44);
    // The four transfers run together, so a writer facing a full socket buffer has a reader at
    // work on the other end.
    auto [f1, f2, f3, f4] = run_all(ctx, write_bytes(wb, msg_b), read_n(ra_reader, msg_b.size()), write_bytes(wa, msg_a),
                                    read_n(rb_reader, msg_a.size()));
    // The writes return nothing to compare; get() is called to rethrow an error they may have hit.
    f1.get();
    f3.get();
    EXPECT_EQ(f2.get(), msg_b) << seed;
    EXPECT_EQ(f4.get(), msg_a) << seed;
  }
}

// Counts the reads a handshake makes of its stream.
struct CountingSocket {
  using executor_type = Socket::executor_type;
  // A reference, so the Pair keeps ownership. The wrapper offers just the members Asio's composed
  // reads and writes ask of a stream.
  Socket& inner;
  std::size_t reads = 0;
  executor_type get_executor() { return inner.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    // Counts calls when they are started, whatever number of bytes they later deliver, because the
    // test is about the number of reads.
    ++reads;
    return inner.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    // Writes pass through uncounted.
    return inner.async_write_some(b, std::forward<Token>(t));
  }
};

TEST(Handshake, BothSidesReadInBulk) {
  static const InfoHash torrents[] = {kTorrent};
  static const SkeyTable table = SkeyTable::build(torrents);
  for (std::uint64_t seed : {11, 12, 13}) {
    asio::io_context ctx;
    Pair p(ctx);
    // The handshake functions are called directly here, as initiate and respond accept a Socket
    // and not this wrapper.
    CountingSocket a{p.a}, b{p.b};
    SeededRandom ra(seed), rb(seed + 100);
    auto [fi, fr] = run_all(ctx, mse_handshake_outgoing(a, kTorrent, make_handshake(kTorrent, 'A'), ra),
                            mse_handshake_incoming(b, MsePolicy::Preferred, table, 10s, rb, "peer"));
    EXPECT_EQ(error_of(fi), "");
    EXPECT_EQ(error_of(fr), "");
    // Each side receives well over 100 bytes in a few writes; reading them a
    // byte at a time would take hundreds of reads.
    EXPECT_LE(a.reads, 12u) << seed;
    // The responder gets the same limit as the initiator. The seed is printed so that a failing
    // run can be repeated.
    EXPECT_LE(b.reads, 12u) << seed;
  }
}

// Rows come in pairs around a limit: 512 pad bytes pass and 513 fail. Remote keys 0, 1, P-1 and P
// are refused because their powers modulo P can only be 0, 1 or P-1, which would make the shared
// secret guessable; 2 and P-2 are the nearest accepted values. A select value must name RC4 alone,
// so 3, with both bits set, fails like 1.
TEST(Handshake, InitiatorBoundaries) {
  const struct Case {
    const char* name;
    ResponderScript script;
    std::string error;  // "" = established
  } cases[] = {
      {"PadB 0", {.pad_b = 0}, ""},
      {"PadB 512", {.pad_b = 512}, ""},
      {"PadB 513", {.pad_b = 513}, "MSE verification constant not found within PadB"},
      {"Yb 0", {.yb = small_key(0)}, "MSE degenerate remote DH key"},
      {"Yb 1", {.yb = small_key(1)}, "MSE degenerate remote DH key"},
      {"Yb P-1", {.yb = prime_minus(1)}, "MSE degenerate remote DH key"},
      {"Yb P", {.yb = dh_prime()}, "MSE degenerate remote DH key"},
      {"Yb 2", {.yb = small_key(2)}, ""},
      {"Yb P-2", {.yb = prime_minus(2)}, ""},
      {"select both", {.select = 3}, "MSE responder did not select RC4"},
      {"select plaintext", {.select = 1}, "MSE responder did not select RC4"},
      {"PadD 512", {.pad_d = 512}, ""},
      {"PadD 513", {.pad_d = 513}, "MSE PadD exceeds 512 bytes"},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    Pair p(ctx);
    // A fixed seed gives the rows the same random values, so a difference in outcome comes from
    // the script.
    SeededRandom rng(11);
    // Copied because the table is const and the reply and trailing data, equal for all rows, are
    // filled in here.
    ResponderScript script = c.script;
    script.reply = make_handshake(kTorrent, 'B');
    script.after = bytes("after");
    // The scripted side is wrapped as well: if it fails, its socket closes and the initiator isn't
    // left waiting.
    auto [fi, fr] = run_all(ctx, initiate(p.a, rng), closing_on_error(p.b, scripted_responder(p.b, script, kTorrent)));
    EXPECT_EQ(error_of(fi), c.error) << c.name;
    // In a failing row the script may have been cut off and hold an error of its own, so its
    // result is not looked at.
    if (!c.error.empty()) continue;
    MseOutgoingResult out = fi.get();
    const ResponderSaw saw = fr.get();
    // The initiator offers RC4 and nothing else, so a responder has no plaintext option to select.
    EXPECT_EQ(saw.provide, kCryptoRc4) << c.name;
    const Handshake ours = make_handshake(kTorrent, 'A');
    // Our 68-byte handshake travels whole as the initial payload, inside the encrypted block.
    EXPECT_EQ(saw.ia, std::vector<std::uint8_t>(ours.begin(), ours.end())) << c.name;
    EncryptedReader<Socket&> reader(p.a, out.ciphers->decryptor, out.read_ahead);
    // 68 bytes of reply plus the 5 of "after". Getting both intact shows that PadD was skipped
    // exactly and the decryptor stands at the right position.
    auto got = run(ctx, read_n(reader, 68 + 5));
    std::vector<std::uint8_t> want(script.reply.begin(), script.reply.end());
    want.insert(want.end(), script.after.begin(), script.after.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// Reads Ya, sends `first`, waits, then ends its side of the stream.
asio::awaitable<void> send_then_end(Socket& s, std::vector<std::uint8_t> first, std::chrono::milliseconds pause) {
  // The length of a public key in this exchange, 768 bits. Padding that follows Ya is left unread.
  std::vector<std::uint8_t> ya(96);
  co_await asio::async_read(s, asio::buffer(ya), asio::use_awaitable);
  co_await write_bytes(s, first);
  // The pause separates the answer from the end of the stream, so a row can place that end inside
  // or beyond the sniff window.
  asio::steady_timer t(s.get_executor(), pause);
  co_await t.async_wait(asio::use_awaitable);
  // Ends the sending direction alone; the initiator can still write while it reads the end of the
  // stream.
  s.shutdown(Socket::shutdown_send);
}

// The same kind of ending gives different errors depending on when it comes. Four bytes and an
// immediate end fail while sniffing, with a bare "early eof". Eleven bytes held for 2300ms outlast
// the 2 s window, are taken as the start of Yb, and fail with the message about the public key.
TEST(Handshake, InitiatorSniffWindow) {
  const Handshake plain = make_handshake(kTorrent, 'B');
  const struct Case {
    const char* name;
    // The literals in the rows are split after \x13 because B is a hex digit and would otherwise
    // be read as part of the escape.
    std::vector<std::uint8_t> answer;
    std::chrono::milliseconds pause;
    std::string error;  // "" = plaintext answer
  } cases[] = {
      {"plaintext handshake inside the window", {plain.begin(), plain.end()}, 0ms, ""},
      {"end of stream inside the window", bytes("\x13" "Bit"), 0ms, "early eof"},
      // Fewer than 20 bytes in 2 s are the start of Yb, whose rest never comes.
      {"short answer outlasting the window", bytes("\x13" "BitTorrent"), 2300ms,
       "disconnected waiting for MSE responder public key: early eof"},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    Pair p(ctx);
    SeededRandom rng(1);
    auto [fi, fp] = run_all(ctx, initiate(p.a, rng), send_then_end(p.b, c.answer, c.pause));
    EXPECT_EQ(error_of(fi), c.error) << c.name;
    // get() would rethrow in a failing row, so the kind is checked for successes alone.
    if (c.error.empty()) {
      EXPECT_EQ(fi.get().kind, MseOutgoingResult::Kind::PlaintextAnswer) << c.name;
    }
  }
}

// Answers as responder, then sends our handshake and reads 8 bytes back.
asio::awaitable<std::pair<IncomingHandshake, std::vector<std::uint8_t>>> respond_and_talk(Socket& s, RandomSource& rng) {
  // Under Forced a returned handshake is an encrypted one, so the ciphers can be used without a
  // check.
  IncomingHandshake in = co_await respond(s, MsePolicy::Forced, rng);
  EncryptedReader<Socket&> reader(s, in.ciphers->decryptor, in.read_ahead);
  EncryptedWriter<Socket&> writer(s, in.ciphers->encryptor);
  const Handshake ours = make_handshake(kTorrent, 'B');
  // The scripted initiator returns this handshake, and the test compares it to prove the
  // responder-to-initiator direction.
  co_await write_bytes(writer, {ours.begin(), ours.end()});
  // Eight is the length of "bitfield", which the test sends as trailing data.
  auto got = co_await read_n(reader, 8);
  co_return std::make_pair(std::move(in), std::move(got));
}

// Covers the responder's limits in the same way. IA may hold at most one 68-byte handshake, so 69
// fails, while with 20 the other 48 bytes have to be read after the block. An offer of 3 includes
// RC4 and ends up encrypted; an offer of 1 does not include it and is refused.
TEST(Handshake, ResponderBoundaries) {
  const Handshake good = make_handshake(kTorrent, 'A');
  const struct Case {
    const char* name;
    InitiatorScript script;
    std::string error;
  } cases[] = {
      {"defaults", {}, ""},
      {"IA 0, handshake after the block", {.ia_len = 0}, ""},
      {"IA 20", {.ia_len = 20}, ""},
      {"IA 69", {.ia_len = 69}, "MSE IA length exceeds 68 bytes"},
      {"PadA 0", {.pad_a = 0}, ""},
      {"PadA 512", {.pad_a = 512}, ""},
      {"PadA 513", {.pad_a = 513}, "MSE pattern not found within 512 pad bytes"},
      {"Ya 0", {.ya = small_key(0)}, "MSE degenerate remote DH key"},
      {"Ya 1", {.ya = small_key(1)}, "MSE degenerate remote DH key"},
      {"Ya P-1", {.ya = prime_minus(1)}, "MSE degenerate remote DH key"},
      {"Ya 2", {.ya = small_key(2)}, ""},
      {"provide both", {.provide = 3}, ""},
      {"provide plaintext", {.provide = 1}, "MSE peer does not offer RC4"},
      {"PadC 512", {.pad_c = 512}, ""},
      {"PadC 513", {.pad_c = 513}, "MSE PadC exceeds 512 bytes"},
      {"bad VC", {.bad_vc = true}, "MSE invalid verification constant"},
      {"unknown torrent", {.skey = hash_of(0x99)}, "MSE unknown info hash in SKEY"},
      {"handshake names another torrent", {.handshake = make_handshake(kOther, 'A')}, "MSE handshake info hash does not match SKEY"},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    Pair p(ctx);
    InitiatorScript script = c.script;
    // Rows that leave skey at its default get the known torrent; "unknown torrent" sets a hash
    // absent from the table and keeps it.
    if (script.skey == InfoHash{}) script.skey = kTorrent;
    // The mismatch row keeps its kOther handshake while its skey becomes kTorrent. Both are in the
    // table, so what fails is the comparison of the two, not the lookup.
    if (script.handshake == Handshake{}) script.handshake = good;
    script.after = bytes("bitfield");
    SeededRandom rng(21);
    auto [fi, fr] = run_all(ctx, closing_on_error(p.a, scripted_initiator(p.a, script)), respond_and_talk(p.b, rng));
    EXPECT_EQ(error_of(fr), c.error) << c.name;
    if (!c.error.empty()) continue;
    auto [in, after] = fr.get();
    EXPECT_TRUE(in.encrypted);
    EXPECT_EQ(in.handshake, script.handshake) << c.name;
    // Bytes behind the handshake reach the reader, whether read ahead or not.
    EXPECT_EQ(after, bytes("bitfield")) << c.name;
    EXPECT_EQ(fi.get(), make_handshake(kTorrent, 'B')) << c.name;
  }
}

// The pieces are taken by value, so they live in the coroutine's frame across its suspensions.
asio::awaitable<void> send(Socket& s, std::vector<std::vector<std::uint8_t>> pieces, bool close_after) {
  for (auto& piece : pieces) {
    co_await write_bytes(s, piece);
    // A short gap between pieces gives the responder the chance to see them as separate reads.
    asio::steady_timer t(s.get_executor(), 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  // Left open, a short input makes the responder wait until it times out; shut down, it makes it
  // report an early end.
  if (close_after) s.shutdown(Socket::shutdown_send);
}

TEST(Handshake, ResponderSniffsPlaintext) {
  const Handshake hs = make_handshake(kTorrent, 'A');
  const std::vector<std::uint8_t> whole(hs.begin(), hs.end());
  std::vector<std::uint8_t> wrong20 = whole;
  // Index 19 is the last byte of the 20-byte plaintext prefix. The responder still treats the
  // input as plaintext and returns the bytes unchanged.
  wrong20[19] = 'X';
  // Half-open range: part(1, 19) holds bytes 1 to 18.
  const auto part = [&](std::size_t from, std::size_t to) {
    return std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::vector<std::uint8_t> with_extra = whole;
  with_extra.insert(with_extra.end(), {0, 0, 0, 1, 2});
  const struct Case {
    const char* name;
    MsePolicy policy;
    std::vector<std::vector<std::uint8_t>> pieces;
    bool close_after;
    std::string error;
    Handshake handshake;
    std::vector<std::uint8_t> read_ahead;
  } cases[] = {
      {"fragmented, then a message", MsePolicy::Preferred, {part(0, 1), part(1, 19), part(19, 50), part(50, 68), {0, 0, 0, 0}}, false, "", hs, {}},
      {"in one piece with a message", MsePolicy::Preferred, {with_extra}, false, "", hs, {0, 0, 0, 1, 2}},
      {"wrong 20th byte stays plaintext", MsePolicy::Preferred, {wrong20}, false, "", [&] { Handshake h = hs; h[19] = 'X'; return h; }(), {}},
      {"forced refuses plaintext", MsePolicy::Forced, {part(0, 20)}, false, "MSE is forced, rejecting plaintext connection from 127.0.0.1:6881", {}, {}},
      {"disabled reads plaintext", MsePolicy::Disabled, {part(0, 30), part(30, 68), {9, 9}}, false, "", hs, {}},
      {"end of stream while sniffing", MsePolicy::Preferred, {part(0, 10)}, true, "early eof", {}, {}},
      {"end of stream after the prefix", MsePolicy::Preferred, {part(0, 40)}, true, "error reading fragmented plaintext handshake: early eof", {}, {}},
      {"disabled, short handshake", MsePolicy::Disabled, {part(0, 40)}, true, "error reading handshake: early eof", {}, {}},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    Pair p(ctx);
    SeededRandom rng(1);
    auto [fs, fr] = run_all(ctx, send(p.a, c.pieces, c.close_after), respond(p.b, c.policy, rng));
    EXPECT_EQ(error_of(fr), c.error) << c.name;
    // Also protects the subtraction below: the failing rows send fewer than 68 bytes, and the
    // unsigned count would wrap.
    if (!c.error.empty()) continue;
    IncomingHandshake in = fr.get();
    EXPECT_FALSE(in.encrypted) << c.name;
    EXPECT_EQ(in.handshake, c.handshake) << c.name;
    // Whatever followed the handshake is in read_ahead or still on the stream.
    PrefixedReader<Socket&> reader(p.b, in.read_ahead);
    std::size_t expected_after = 0;
    for (const auto& piece : c.pieces) expected_after += piece.size();
    // What is left behind the handshake. The fragmented row sends 1 + 18 + 31 + 18 + 4 = 72 bytes,
    // which leaves 4.
    expected_after -= 68;
    auto after = run(ctx, read_n(reader, expected_after));
    std::vector<std::uint8_t> all;
    for (const auto& piece : c.pieces) all.insert(all.end(), piece.begin(), piece.end());
    // Joined pieces from byte 68 on must match, however the bytes were split between read_ahead
    // and the socket.
    EXPECT_EQ(after, std::vector<std::uint8_t>(all.begin() + 68, all.end())) << c.name;
  }
}

TEST(Handshake, ResponderFirstByteDecidesAndStallsTimeOut) {
  {  // A Ya whose first byte is 0x13 is still read as Ya.
    InitiatorScript script{.skey = kTorrent, .handshake = make_handshake(kTorrent, 'A'), .after = bytes("bitfield")};
    // Tries seeds until a public key starts with 0x13, the first byte of a plaintext handshake.
    // About one key in 256 does, so the unbounded loop ends quickly.
    for (std::uint64_t seed = 1;; ++seed) {
      SeededRandom probe(seed);
      if (mse_generate_keypair(probe).public_key[0] == 0x13) {
        // The found seed has its effect only if the script draws its key pair first from a
        // generator seeded with it, as the probe did.
        script.seed = seed;
        break;
      }
    }
    asio::io_context ctx;
    Pair p(ctx);
    SeededRandom rng(2);
    auto [fi, fr] = run_all(ctx, closing_on_error(p.a, scripted_initiator(p.a, script)), respond_and_talk(p.b, rng));
    EXPECT_EQ(error_of(fr), "");
    EXPECT_EQ(error_of(fi), "");
  }
  for (MsePolicy policy : {MsePolicy::Preferred, MsePolicy::Forced}) {
    asio::io_context ctx;
    Pair p(ctx);
    SeededRandom rng(2);
    // 0xaa rules out plaintext, and 50 bytes are too few for a 96-byte Ya. As the sender stays
    // open, the responder has to end by its 300ms timeout and not by an early eof.
    auto [fs, fr] = run_all(ctx, send(p.a, {std::vector<std::uint8_t>(50, 0xaa)}, false), respond(p.b, policy, rng, 300ms));
    EXPECT_EQ(error_of(fr), "MSE incoming handshake timed out");
  }
}

}  // namespace
}  // namespace hv::mse::test
