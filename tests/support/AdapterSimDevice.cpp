// dral_adapter_sim_device: the adapter simulator as a simulated USB adapter in the device
// directory, as an adapter on a serial line (a pseudo-terminal) or behind a USB network adapter
// (a TCP listener), run beside a server by a test, a benchmark or a person. See Usage() below.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/AdapterDeviceFront.h"
#include "testsupport/AdapterPtyFront.h"
#include "testsupport/AdapterSimulator.h"
#include "testsupport/AdapterTcpFront.h"

namespace {

using dral_test::AdapterDeviceFront;
using dral_test::AdapterPtyFront;
using dral_test::AdapterSimulator;
using dral_test::Bytes;
using Clock = std::chrono::steady_clock;
namespace sim = dral_test::sim;

// Printed as it stands by --help, which then exits with status 0. ParseOptions and Execute are
// what actually accept the options and commands listed here.
constexpr const char* kUsage = R"(Usage: dral_adapter_sim_device [options]

Serves a simulated vehicle-network adapter as a USB device in the device directory, where the
server's USB links find it, on a serial line or on TCP. Prints "ready <entry path>" once the entry
exists: DIR/{CLASS GUID}/NAME for --usb and --winusb, DIR/ftd2xx/NAME for --ftdi (DIR: the
device directory), and for --pty and --tcp as said there.

  --usb                  a device of the USB driver class, a stream socket (default)
  --winusb               a device of the WinUSB class, a seqpacket socket
  --ftdi                 an FTDI device of the fake D2XX library (serial number: the name), a
                         stream socket in its folder. The server must load that fake library,
                         not the vendor's: the full build of it in the build folder of this
                         program, BUILD/fake_ftd2xx/full/libftd2xx.so (the other builds there
                         lack an entry point, for tests), named in the server's
                         DRAL_FTD2XX_LIBRARY; it finds its devices only under the server's
                         $DRAL_DEVICE_DIR, which must name this program's device directory
  --pty                  an adapter on a serial line: the slave of a pseudo-terminal, which the
                         server opens as its serial port; bytes to the host leave at the line
                         rate. Prints "ready /dev/pts/N"; with $DRAL_DEVICE_DIR set (not
                         --device-dir), a link to the slave in that directory instead
                         ("ready DIR/pty-line-..."). List that path in the serial-port list
                         (SERIALCOMM) of the server's registry, or name it as its DevicePort.
  --baud RATE            (--pty) the adapter's line rate at the start: 9600, 19200, 38400,
                         57600 or 115200 (default 115200); the server's scan finds it and asks
                         for the highest rate
  --pty-link PATH        (--pty) publish the slave as a symbolic link PATH (PATH.2, PATH.3, ...
                         for the pseudo-terminals after a hang-up), which is printed instead of
                         the slave's name: a name that no other pseudo-terminal ever takes over
  --tcp ADDRESS          an adapter behind a USB network adapter: listens on ADDRESS at the
                         Ethernet link's port 44779 ("ready ADDRESS:44779"), one host at a
                         time; set the server's EthernetEnabled and AdapterIPAddressHistory01
  --device-dir DIR       the device directory (default $DRAL_DEVICE_DIR, else /dev/dral)
  --name NAME            the entry's name in the class folder (default adapter0)
  --version A.B.C.D.E.F  the six version bytes the adapter reports (default 0.0.2.5.0.0;
                         C is the major, D the minor version)
  --flags N              the adapter flags of the version reply (default 0)
  --transmit-answer none|accept|refuse
                         how the adapter answers CAN, J1939 and J1708 transmits (default none)
  --emit-can-rate HZ     CAN frames per second the adapter sends (channel 1, id 0x18FF0010)
  --emit-j1939-rate HZ   J1939 frames per second (PGN 0xFEF1 from source address 0x00)
  --emit-j1708-rate HZ   J1708 messages per second (MID 0x80, road speed)
  --emit-count N         stop each kind of traffic after N messages (default: no limit)
  --no-record            do not keep what the host sends (long runs at high rates)
  --verbose              print host connections and every message the adapter receives
  --control              read commands from standard input, one per line (below); the end of
                         the input stops the program
  --exit-with-parent     stop when the parent process ends
  --help                 this text

Signals: SIGINT, SIGTERM, SIGHUP stop the program (the entry is removed). SIGUSR1 unplugs the
device (removes the entry, closes the host's connection); SIGUSR2 plugs it in again. On a serial
line, unplugging hangs the line up (the server's open port sees a hang-up) and plugging in opens
a new pseudo-terminal under a name not used before, printed as "plugged in: <path>".

Commands (--control; numbers and bytes in hex, byte strings without blanks). Each command is
answered with one line starting with "ok" or "error":
  can CH ID [DATA]       send a CAN frame (CH: channel bits, 11 = channel 1 extended id)
  j1939 CH ID [DATA]     send a J1939 frame (ID: the 29-bit identifier)
  j1708 MSG [HEADER]     send a J1708 message (MID first; the checksum is appended)
  frame PAYLOAD          send one frame of the payload (message type first)
  raw BYTES              send bytes as they are
  unplug | plug          remove the device / plug it in again
  path                   "ok <entry path>" (on a serial line: the slave's name now)
  count TYPE             "ok N": messages of TYPE received from the host
  messages TYPE          "ok N", then N lines "msg TYPE DATA" (the host's messages of TYPE)
  wait TYPE N MS         wait up to MS milliseconds until N messages of TYPE were received
  clear                  forget what was received
  status                 "ok" and counters: plugged, connected, connections, bytes, ...
                         (on a serial line: rate, host-rate, baud-requests, bytes, ...)
  version A.B.C.D.E.F [FLAGS] | transmit-answer none|accept|refuse | silent 0|1
  emit can|j1939|j1708 HZ
                         change the rate of generated traffic (0 stops it)
  quit                   stop the program
)";

// The id of every CAN frame the Emitter generates, sent on kEmitCanChannel; only the data bytes
// change from frame to frame.
constexpr uint32_t kEmitCanId = 0x18FF0010;
constexpr uint8_t kEmitCanChannel = 0x11;  // channel 1, extended identifier
// Priority sits in bits 26–28 (6 here), the PGN in bits 8–25 and the source address in bits 0–7.
// Narrator decodes the same layout: id >> 26 & 7 gives 6, and (id >> 8) & 0x3FFFF gives 0xFEF1,
// whose PF byte 0xFE is at least 240, so no DA is shown.
constexpr uint32_t kEmitJ1939Id = 6u << 26 | 0xFEF1u << 8 | 0x00;
constexpr uint8_t kEmitJ1939Channel = 0x01;
// The first byte of each generated J1708 message. kEmitJ1708Pid is the second byte, and the third
// byte carries the low byte of the message's sequence number.
constexpr uint8_t kEmitJ1708Mid = 0x80;
constexpr uint8_t kEmitJ1708Pid = 0x54;
// A schedule that has fallen further behind than this starts afresh instead of bursting.
constexpr auto kMaxLag = std::chrono::seconds(1);
// The longest sleep of each loop: the Emitter's sleep, the command reader's poll and the main
// thread's sigtimedwait. Quit, rate changes and signals are therefore noticed within about 100 ms.
constexpr auto kIdleTick = std::chrono::milliseconds(100);
// The largest MS the wait command accepts; larger values are rejected as a usage error, not
// clamped.
constexpr int kMaxWaitMs = 60000;

std::mutex outputMutex;  // guards stdout

// Writes and flushes a whole line under outputMutex. Lines from the main thread and the command
// reader never interleave, and a reading parent sees "ready" at once rather than after a buffer
// fills.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Two uppercase hex digits per byte, with the separator only between bytes. For {0x0A, 0xFF} it
// gives "0A FF", or "0AFF" with an empty separator; n == 0 gives "".
std::string Hex(const uint8_t* p, size_t n, const char* separator = " ") {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    if (i) out += separator;
    out += b;
  }
  return out;
}

// "0x" followed by at least `width` zero-padded digits: (0x11, 2) gives "0x11" and (5, 4) gives
// "0x0005". Wider values simply grow; the 24-byte buffer holds "0x" plus 16 digits.
std::string HexNumber(uint64_t v, int width) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return b;
}

// The whole text must be the number. Base 0 accepts a 0x prefix (and reads a leading 0 as octal).
// Empty text, trailing characters, ERANGE, values above max and a leading '-' are all rejected;
// the last matters because strtoull would otherwise wrap a negative value.
std::optional<uint64_t> ParseNumber(const std::string& text, int base, uint64_t max) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return std::nullopt;
  return v;
}

// Pairs of hex digits, so odd lengths fail. Empty text yields an empty Bytes, not nullopt, which
// is why callers that need data also check empty().
std::optional<Bytes> ParseBytes(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto v = ParseNumber(text.substr(i, 2), 16, 0xFF);
    if (!v) return std::nullopt;
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

// Exactly six dot-separated numbers, each 0..255 and in any ParseNumber base-0 form. "0.0.2.5.0.0"
// gives {0,0,2,5,0,0}. A seventh part fails at the i >= 6 check, fewer than six fail after the
// loop, and an empty part such as in "1..2" fails in ParseNumber.
std::optional<std::array<uint8_t, 6>> ParseVersion(const std::string& text) {
  std::array<uint8_t, 6> out{};
  std::stringstream in(text);
  std::string part;
  size_t i = 0;
  while (std::getline(in, part, '.')) {
    const auto v = ParseNumber(part, 0, 0xFF);
    if (!v || i >= out.size()) return std::nullopt;
    out[i++] = static_cast<uint8_t>(*v);
  }
  if (i != out.size()) return std::nullopt;
  return out;
}

// Only these three lowercase words are accepted.
std::optional<dral_test::TransmitAnswer> ParseAnswer(const std::string& text) {
  if (text == "none") return dral_test::TransmitAnswer::None;
  if (text == "accept") return dral_test::TransmitAnswer::Accept;
  if (text == "refuse") return dral_test::TransmitAnswer::Refuse;
  return std::nullopt;
}

// Reads a little-endian 32-bit value from d[at..at+3]. The caller must ensure at + 4 <= d.size();
// Narrator checks d.size() >= 5 before reading at offset 1.
uint32_t Le32(const Bytes& d, size_t at) {
  return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
         static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Turns the host's messages into lines for a person. The server's periodic status requests and
// its repeated channel switches are shown once, so the traffic stays readable.
class Narrator {
 public:
  // The line for `m`, or "" when it repeats what was shown already.
  std::string Describe(const dral_test::AdapterMessage& m) {
    // Payloads too short for their type fall through the switch to the generic type-and-bytes line
    // at the end.
    const Bytes& d = m.Data;
    std::string line = "adapter <- host: ";
    switch (m.Type) {
      case sim::kVersionRequest:
        return line + "version request";
      case sim::kStatusRequest:
        // Only the first status request ever gets a line. The counter is never reset, not even
        // when the records are cleared.
        if (++statusRequests_ > 1) return "";
        return line + "status request (the server repeats it every 500 ms; not shown again)";
      case sim::kChannelControl:
        if (d.size() >= 2) {
          // One slot per value of the channel byte's low two bits. Slots start at -1, so the first
          // switch on each channel is always shown, while repeating the value last shown for that
          // slot returns "".
          auto& last = channels_[d[0] & 3];
          if (last == d[1]) return "";
          last = d[1];
          return line + "channel " + std::to_string(d[0]) + (d[1] ? " on" : " off");
        }
        // A channel-control payload shorter than two bytes gets the generic line.
        break;
      case sim::kCanFilter:
        return line + "CAN filter command [" + Hex(d.data(), d.size()) + "]";
      case sim::kJ1939Filter:
        return line + "J1939 filter command [" + Hex(d.data(), d.size()) + "]";
      case sim::kJ1708Filter:
        return line + "J1708 filter command [" + Hex(d.data(), d.size()) + "]";
      case sim::kCanFrame:
        // Layout: one channel-bits byte, a 32-bit little-endian id at offset 1, then the data from
        // offset 5.
        if (d.size() < 5) break;
        return line + "CAN   channel bits " + HexNumber(d[0], 2) + " id " +
               HexNumber(Le32(d, 1), 8) + " data [" + Hex(d.data() + 5, d.size() - 5) + "]";
      case sim::kJ1939Frame: {
        if (d.size() < 5) break;
        const uint32_t id = Le32(d, 1);
        // The PDU format byte, taken from bits 16–23 of the identifier.
        const uint32_t pf = id >> 16 & 0xFF;
        // Below 240 the low byte of the 18-bit PGN is a destination address, so it is masked out
        // and shown as DA. For example, id 0x18EA0021 gives pf 0xEA, PGN 0xEA00, DA 0x00, SA 0x21
        // and priority 6.
        const uint32_t pgn = (id >> 8 & 0x3FFFF) & (pf >= 240 ? 0x3FFFF : 0x3FF00);
        line += "J1939 channel bits " + HexNumber(d[0], 2) + " PGN " + HexNumber(pgn, 4) + " SA " +
                HexNumber(id & 0xFF, 2) + " priority " + std::to_string(id >> 26 & 7);
        if (pf < 240) line += " DA " + HexNumber(id >> 8 & 0xFF, 2);
        return line + " data [" + Hex(d.data() + 5, d.size() - 5) + "]";
      }
      case sim::kJ1708Frame:
        // Only the bytes from offset 3 onward are shown; fewer than three bytes gets the generic
        // line.
        if (d.size() < 3) break;
        return line + "J1708 [" + Hex(d.data() + 3, d.size() - 3) + "] (checksum last)";
      default:
        break;
    }
    // The fallback for unknown types and for payloads too short for their type: the type byte and
    // every data byte.
    return line + "type " + HexNumber(m.Type, 2) + " [" + Hex(d.data(), d.size()) + "]";
  }

 private:
  // Counts status requests so that only the first one is described.
  int statusRequests_ = 0;
  // The on/off byte last shown per channel slot, or -1 while none has been shown.
  std::array<int, 4> channels_{-1, -1, -1, -1};
};

// main picks the front by checking Pty first, then a non-empty Tcp, and otherwise uses Front (USB,
// WinUSB or FTDI). EmitCount 0 means no limit.
struct Options {
  dral_test::DeviceFrontOptions Front;
  bool Pty = false;
  dral_test::PtyFrontOptions PtyFront;
  std::string PtyLink;
  std::string Tcp;  // the address to listen on; empty: no TCP front
  std::array<uint8_t, 6> Version{0, 0, 2, 5, 0, 0};
  uint16_t Flags = 0;
  dral_test::TransmitAnswer Answer = dral_test::TransmitAnswer::None;
  double CanRate = 0, J1939Rate = 0, J1708Rate = 0;
  uint64_t EmitCount = 0;
  bool Record = true;
  bool Verbose = false;
  bool Control = false;
  bool ExitWithParent = false;
};

// Parses the command line; exits with status 2 (usage) on an error.
Options ParseOptions(int argc, char** argv) {
  Options o;
  // Every option error ends the process here with status 2, so the caller never sees a bad value.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "dral_adapter_sim_device: %s (--help for usage)\n", why.c_str());
    std::exit(2);
  };
  // The rate must be 0..1e6. !(v >= 0) rejects negative values and NaN in one test.
  auto rate = [&](const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !(v >= 0) || v > 1e6) fail("bad rate " + text);
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument and advances i, so the loop does not read it again as an option;
    // a missing value exits.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--usb") {
      o.Front.Kind = dral_test::DeviceFrontKind::UsbDriver;
    } else if (a == "--winusb") {
      o.Front.Kind = dral_test::DeviceFrontKind::WinUsb;
    } else if (a == "--ftdi") {
      o.Front.Kind = dral_test::DeviceFrontKind::Ftdi;
    } else if (a == "--pty") {
      o.Pty = true;
    } else if (a == "--baud") {
      // The number is checked against the simulator's rate table, walked by index until
      // SimBaudRateOfIndex returns 0. If the parse fails, v is empty, the loop never runs, known
      // stays false and fail exits before *v is read.
      const auto v = ParseNumber(value(), 10, 115200);
      bool known = false;
      for (uint8_t k = 0; v && dral_test::SimBaudRateOfIndex(k) != 0; ++k) {
        known = known || dral_test::SimBaudRateOfIndex(k) == *v;
      }
      if (!known) fail("bad baud rate (9600, 19200, 38400, 57600 or 115200)");
      o.PtyFront.BaudRate = static_cast<uint32_t>(*v);
    } else if (a == "--pty-link") {
      o.PtyLink = value();
      if (o.PtyLink.empty()) fail("bad link path");
    } else if (a == "--tcp") {
      o.Tcp = value();
      if (o.Tcp.empty()) fail("bad address");
    } else if (a == "--device-dir") {
      o.Front.DeviceDirectory = value();
    } else if (a == "--name") {
      o.Front.Name = value();
      // The name becomes one entry inside the class folder, so it must not contain '/'.
      if (o.Front.Name.empty() || o.Front.Name.find('/') != std::string::npos) fail("bad name");
    } else if (a == "--version") {
      const auto v = ParseVersion(value());
      if (!v) fail("bad version (six numbers A.B.C.D.E.F)");
      o.Version = *v;
    } else if (a == "--flags") {
      const auto v = ParseNumber(value(), 0, 0xFFFF);
      if (!v) fail("bad flags");
      o.Flags = static_cast<uint16_t>(*v);
    } else if (a == "--transmit-answer") {
      const auto v = ParseAnswer(value());
      if (!v) fail("bad transmit answer");
      o.Answer = *v;
    } else if (a == "--emit-can-rate") {
      o.CanRate = rate(value());
    } else if (a == "--emit-j1939-rate") {
      o.J1939Rate = rate(value());
    } else if (a == "--emit-j1708-rate") {
      o.J1708Rate = rate(value());
    } else if (a == "--emit-count") {
      const auto v = ParseNumber(value(), 10, UINT64_MAX);
      if (!v) fail("bad count");
      o.EmitCount = *v;
    } else if (a == "--no-record") {
      o.Record = false;
    } else if (a == "--verbose") {
      o.Verbose = true;
    } else if (a == "--control") {
      o.Control = true;
    } else if (a == "--exit-with-parent") {
      o.ExitWithParent = true;
    } else {
      fail("unknown option " + a);
    }
  }
  // A serial line carries its bytes at its rate.
  o.PtyFront.PaceAtLineRate = true;
  return o;
}

// Periodic traffic from the adapter: three independent fixed-rate schedules on one thread.
class Emitter {
 public:
  // kKinds counts the kinds and sizes the per-kind arrays; Run loops over 0..kKinds-1.
  enum Kind { Can, J1939, J1708, kKinds };

  // Rates are stored before the thread starts, so its first pass already sees them.
  Emitter(AdapterSimulator& adapter, const Options& o) : adapter_(adapter), limit_(o.EmitCount) {
    SetRate(Can, o.CanRate);
    SetRate(J1939, o.J1939Rate);
    SetRate(J1708, o.J1708Rate);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread sees stop_ within kIdleTick, because each of its sleeps ends no later than that.
  ~Emitter() {
    stop_.store(true);
    thread_.join();
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Callable from the command-reader thread. Run reads the rate on its next pass and restarts that
  // kind's schedule when the rate differs.
  void SetRate(Kind kind, double hz) { rate_[kind].store(hz); }
  // Messages of this kind sent so far; Status reads it from other threads.
  uint64_t Emitted(Kind kind) const { return emitted_[kind].load(); }

 private:
  // n is the message's sequence number and varies the payload. For n = 0x0102, CAN sends
  // {02,01,00,00,A5,5A,00,00}, J1939 {FF,02,01,FF,FF,FF,FF,FF} and J1708 {80,54,02}.
  void Emit(Kind kind, uint32_t n) {
    const auto c = [n](int shift) { return static_cast<uint8_t>(n >> shift); };
    switch (kind) {
      case Can:
        adapter_.InjectCan(kEmitCanChannel, kEmitCanId,
                           {c(0), c(8), c(16), c(24), 0xA5, 0x5A, 0, 0});
        break;
      case J1939:
        adapter_.InjectJ1939(kEmitJ1939Channel, kEmitJ1939Id,
                             {0xFF, c(0), c(8), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        break;
      case J1708:
        adapter_.InjectJ1708({kEmitJ1708Mid, kEmitJ1708Pid, c(0)});
        break;
      default:
        break;
    }
  }

  void Run() {
    // The next due time per kind; empty while a kind is stopped or has reached its limit.
    std::array<std::optional<Clock::time_point>, kKinds> next;
    // The rate each schedule was built for, so that a change of rate can be detected.
    std::array<double, kKinds> scheduledRate{};
    while (!stop_.load()) {
      const auto now = Clock::now();
      auto wake = now + kIdleTick;
      for (int k = 0; k < kKinds; ++k) {
        const double hz = rate_[k].load();
        // The count limit applies to each kind separately; limit_ 0 never stops any kind.
        const bool done = limit_ != 0 && emitted_[k].load() >= limit_;
        if (hz <= 0 || done) {
          next[k].reset();
          continue;
        }
        // The period is 1/hz: 50 Hz gives 20 ms, and 1000 Hz gives 1 ms.
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
        // A schedule restarts at now when it is new, when its rate changed, or when it is more
        // than kMaxLag behind. Otherwise due times stay on a fixed grid, so sleeping for 100 ms at
        // 1000 Hz still yields about 100 frames in that pass.
        if (!next[k] || scheduledRate[k] != hz || *next[k] < now - kMaxLag) next[k] = now;
        scheduledRate[k] = hz;
        // Sends every message already due, checking the limit again before each one. fetch_add
        // returns the old count, so numbering starts at 0.
        while (*next[k] <= now && !(limit_ != 0 && emitted_[k].load() >= limit_)) {
          Emit(static_cast<Kind>(k), static_cast<uint32_t>(emitted_[k].fetch_add(1)));
          *next[k] += period;
        }
        // Sleeps until the earliest due time of any kind, and never longer than one idle tick.
        wake = std::min(wake, *next[k]);
      }
      std::this_thread::sleep_until(wake);
    }
  }

  AdapterSimulator& adapter_;
  const uint64_t limit_;
  // Written by SetRate from other threads and read once per pass by Run.
  std::array<std::atomic<double>, kKinds> rate_{};
  // Incremented only by Run; read by Status and by Emitted from other threads.
  std::array<std::atomic<uint64_t>, kKinds> emitted_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The way the host reaches the adapter: a USB device in the device directory or a serial line.
class Front {
 public:
  // Each front forwards to one fixture and shares the same AdapterSimulator, so the status line
  // and the recorded messages are the same whichever front is used.
  virtual ~Front() = default;
  // True when the host can reach the adapter afterwards; else Failure() says why.
  virtual bool Plug() = 0;
  // Makes the adapter unreachable; called by the SIGUSR1 handling, the unplug command and at exit.
  virtual void Unplug() = 0;
  // The path printed after "ready" and by the path command.
  virtual std::string Path() const = 0;
  virtual std::string Failure() const = 0;
  // Polled once per tick by the verbose main loop to print connect and disconnect lines.
  virtual bool Connected() const = 0;
  // "name=value" counters of the front, separated by blanks: those before and after the
  // adapter's own in the status line.
  virtual std::string CountersBefore() const = 0;
  virtual std::string CountersAfter() const = 0;
};

// Forwards every call to an AdapterDeviceFront built from the --usb, --winusb or --ftdi options.
class UsbFront final : public Front {
 public:
  UsbFront(AdapterSimulator& adapter, const dral_test::DeviceFrontOptions& options)
      : front_(adapter, options) {}
  bool Plug() override { return front_.Plug(); }
  void Unplug() override { front_.Unplug(); }
  std::string Path() const override { return front_.Path(); }
  // The reason is strerror of the front's recorded error code.
  std::string Failure() const override { return std::strerror(front_.Error()); }
  bool Connected() const override { return front_.Connected(); }
  std::string CountersBefore() const override {
    std::ostringstream s;
    s << "connected=" << front_.Connected() << " connections=" << front_.Connections()
      << " describes=" << front_.Describes();
    return s.str();
  }
  std::string CountersAfter() const override {
    std::ostringstream s;
    s << "bytes-from-host=" << front_.BytesFromHost() << " bytes-to-host=" << front_.BytesToHost()
      << " overflowed=" << front_.BytesOverflowed()
      << " without-host=" << front_.BytesWithoutHost();
    return s.str();
  }

 private:
  AdapterDeviceFront front_;
};

// Plugged in while the pseudo-terminal is open; the host cannot be seen coming and going.
// With a link path, each pseudo-terminal is published under a link name of its own, removed at
// the hang-up: a host that remembers an old name never meets a pseudo-terminal of somebody else
// that took over the slave's number.
class PtyFront final : public Front {
 public:
  PtyFront(AdapterSimulator& adapter, const dral_test::PtyFrontOptions& options, std::string link)
      : front_(adapter, options), link_(std::move(link)) {}
  // Removes the published link so that it does not outlive the program.
  ~PtyFront() override { RemoveLink(); }
  // Return() opens a pseudo-terminal; the mutex keeps links_, failure_ and linkPath_ consistent
  // with the command-reader thread. With no link path wanted, or a link already made while plugged
  // in, nothing more is done.
  bool Plug() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!front_.Return()) return false;
    if (link_.empty() || !linkPath_.empty()) return true;
    // The first link is PATH, then PATH.2, PATH.3 and so on. links_ grows on each attempt, so a
    // failed symlink also uses up its name.
    const std::string path = link_ + (++links_ > 1 ? "." + std::to_string(links_) : "");
    // A leftover entry of that name would make symlink fail with EEXIST, so it is removed first.
    unlink(path.c_str());
    if (symlink(front_.SlavePath().c_str(), path.c_str()) != 0) {
      failure_ = "cannot link " + path + ": " + std::strerror(errno);
      return false;
    }
    linkPath_ = path;
    return true;
  }
  // The link is removed before the hang-up, so it never points at a slave that is being closed.
  void Unplug() override {
    RemoveLink();
    front_.HangUp();
  }
  // Without a link path this is the current slave's name. With one, it is the current link, which
  // is empty after Unplug until the next Plug.
  std::string Path() const override {
    if (link_.empty()) return front_.SlavePath();
    std::lock_guard<std::mutex> lock(mutex_);
    return linkPath_;
  }
  std::string Failure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  // Always false, so the verbose loop never prints host connect lines for a serial line.
  bool Connected() const override { return false; }
  std::string CountersBefore() const override {
    std::ostringstream s;
    s << "rate=" << front_.BaudRate() << " host-rate=" << front_.HostBaudRate()
      << " baud-requests=" << front_.BaudRequests() << " rate-changes=" << front_.RateChanges();
    return s.str();
  }
  std::string CountersAfter() const override {
    std::ostringstream s;
    s << "bytes-from-host=" << front_.BytesFromHost() << " bytes-to-host=" << front_.BytesToHost()
      << " at-wrong-rate=" << front_.BytesAtWrongRate();
    return s.str();
  }

 private:
  // Safe to call twice: the second call finds linkPath_ empty and does nothing.
  void RemoveLink() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!linkPath_.empty()) unlink(linkPath_.c_str());
    linkPath_.clear();
  }

  AdapterPtyFront front_;
  const std::string link_;
  mutable std::mutex mutex_;  // guards links_, failure_, linkPath_
  int links_ = 0;             // links made so far
  // What Failure reports when Return() fails, since that path does not set failure_.
  std::string failure_ = "cannot open a pseudo-terminal";
  std::string linkPath_;
};

// Listening while plugged in; unplugging closes the host's connection and stops listening.
class TcpFront final : public Front {
 public:
  // Nothing listens until Plug creates the AdapterTcpFront.
  TcpFront(AdapterSimulator& adapter, std::string address)
      : adapter_(adapter), address_(std::move(address)) {}
  // Creating the AdapterTcpFront starts listening, and its exception text becomes the failure
  // reason. Plugging in while already plugged keeps the existing listener.
  bool Plug() override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      if (!front_) front_ = std::make_unique<dral_test::AdapterTcpFront>(adapter_, address_);
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    return front_ != nullptr;
  }
  // The current front's accepted count is added before it is destroyed, so "connections" covers
  // every plug cycle.
  void Unplug() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (front_) accepted_ += front_->Accepted();
    front_.reset();
  }
  // A fixed value: the address and the default port, whether plugged in or not.
  std::string Path() const override {
    return address_ + ":" + std::to_string(dral_test::AdapterTcpFront::kDefaultPort);
  }
  std::string Failure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  bool Connected() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return front_ && front_->PeerConnected();
  }
  std::string CountersBefore() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections from earlier plug cycles plus those of the current listener.
    return "connected=" + std::to_string(front_ && front_->PeerConnected()) +
           " connections=" + std::to_string(accepted_ + (front_ ? front_->Accepted() : 0));
  }
  std::string CountersAfter() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty while unplugged.
    return "peer=" + (front_ ? front_->PeerAddress() : std::string());
  }

 private:
  AdapterSimulator& adapter_;
  const std::string address_;
  mutable std::mutex mutex_;  // guards front_, accepted_, failure_
  std::unique_ptr<dral_test::AdapterTcpFront> front_;
  int accepted_ = 0;  // connections of the fronts before the current one
  std::string failure_;
};

// The program's state shared by the main thread and the command reader.
struct Device {
  AdapterSimulator& Adapter;
  Front& Line;
  Emitter& Traffic;
  std::atomic<bool> Quit{false};
  std::atomic<bool> Plugged{false};
};

// Starts with "ok ". Then come plugged, the front's leading counters, the adapter's frame
// counters, the front's trailing counters and the emitted counts; main strips the "ok " for its
// final line.
std::string Status(const Device& d) {
  std::ostringstream s;
  s << "ok plugged=" << d.Plugged.load() << " " << d.Line.CountersBefore()
    << " frames-from-host=" << d.Adapter.FramesFromHost()
    << " frame-errors=" << d.Adapter.FrameErrors() << " " << d.Line.CountersAfter()
    << " emitted-can=" << d.Traffic.Emitted(Emitter::Can)
    << " emitted-j1939=" << d.Traffic.Emitted(Emitter::J1939)
    << " emitted-j1708=" << d.Traffic.Emitted(Emitter::J1708);
  return s.str();
}

// Plugged records the result, so a failed plug leaves the device marked unplugged.
bool Plug(Device& d, bool verbose) {
  const bool ok = d.Line.Plug();
  d.Plugged.store(ok);
  if (verbose) Print(ok ? "plugged in: " + d.Line.Path() : "cannot plug in: " + d.Line.Failure());
  return ok;
}

// The path is read before unplugging, because a serial line's link path becomes empty once its
// link is removed.
void Unplug(Device& d, bool verbose) {
  const std::string path = d.Line.Path();
  d.Line.Unplug();
  d.Plugged.store(false);
  if (verbose) Print("unplugged: " + path);
}

// Runs one command line; returns the reply (several lines for "messages").
std::string Execute(Device& d, const std::string& line, bool verbose) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error empty command";
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto bytesArg = [&](size_t i) {
    return i < w.size() ? ParseBytes(w[i]) : std::optional<Bytes>(Bytes{});
  };
  auto typeArg = [&](size_t i) { return ParseNumber(arg(i), 16, 0xFF); };

  if (cmd == "can" || cmd == "j1939") {
    const auto ch = ParseNumber(arg(1), 16, 0xFF);
    const auto id = ParseNumber(arg(2), 16, 0xFFFFFFFF);
    const auto data = bytesArg(3);
    // CH, ID and DATA are hex. With no DATA the frame carries no data bytes.
    if (!ch || !id || !data || w.size() > 4) return "error usage: " + cmd + " CH ID [DATA]";
    if (cmd == "can") {
      d.Adapter.InjectCan(static_cast<uint8_t>(*ch), static_cast<uint32_t>(*id), *data);
    } else {
      d.Adapter.InjectJ1939(static_cast<uint8_t>(*ch), static_cast<uint32_t>(*id), *data);
    }
    return "ok";
  }
  if (cmd == "j1708") {
    const auto msg = ParseBytes(arg(1));
    // HEADER defaults to 0 when omitted.
    const auto header = w.size() > 2 ? ParseNumber(arg(2), 16, 0xFF) : std::optional<uint64_t>(0);
    if (!msg || msg->empty() || !header || w.size() > 3) return "error usage: j1708 MSG [HEADER]";
    d.Adapter.InjectJ1708(*msg, true, static_cast<uint8_t>(*header));
    return "ok";
  }
  if (cmd == "frame" || cmd == "raw") {
    const auto data = ParseBytes(arg(1));
    // Exactly one non-empty byte string.
    if (!data || data->empty() || w.size() != 2) return "error usage: " + cmd + " BYTES";
    if (cmd == "frame") {
      d.Adapter.InjectFrame(*data);
    } else {
      d.Adapter.InjectBytes(*data);
    }
    return "ok";
  }
  if (cmd == "unplug") {
    Unplug(d, verbose);
    return "ok";
  }
  if (cmd == "plug") {
    return Plug(d, verbose) ? "ok" : "error cannot plug in (" + d.Line.Failure() + ")";
  }
  // "path" with extra words is not matched here and falls through to the unknown-command reply.
  if (cmd == "path" && w.size() == 1) return "ok " + d.Line.Path();
  if (cmd == "count" || cmd == "messages") {
    const auto type = typeArg(1);
    if (!type || w.size() != 2) return "error usage: " + cmd + " TYPE";
    // The records are filtered by type. "messages" appends one line per record, with the data
    // printed without separators, so it can be fed back as a byte string.
    const auto messages = d.Adapter.Messages(dral_test::OfType(static_cast<uint8_t>(*type)));
    std::string reply = "ok " + std::to_string(messages.size());
    if (cmd == "messages") {
      for (const auto& m : messages) {
        reply += "\nmsg " + Hex(&m.Type, 1) + " " + Hex(m.Data.data(), m.Data.size(), "");
      }
    }
    return reply;
  }
  if (cmd == "wait") {
    const auto type = typeArg(1);
    // N is decimal and at most 2^30; MS is decimal and at most kMaxWaitMs.
    const auto count = ParseNumber(arg(2), 10, 1u << 30);
    const auto ms = ParseNumber(arg(3), 10, kMaxWaitMs);
    if (!type || !count || !ms || w.size() != 4) return "error usage: wait TYPE N MS";
    const auto match = dral_test::OfType(static_cast<uint8_t>(*type));
    const bool ok = d.Adapter.WaitForCount(match, *count, static_cast<uint32_t>(*ms));
    // The reply ends with the current count either way: "ok 3", or "error timeout 1" when fewer
    // arrived in time.
    return (ok ? "ok " : "error timeout ") + std::to_string(d.Adapter.Count(match));
  }
  if (cmd == "clear" && w.size() == 1) {
    d.Adapter.ClearRecords();
    return "ok";
  }
  if (cmd == "status" && w.size() == 1) return Status(d);
  if (cmd == "version") {
    const auto v = ParseVersion(arg(1));
    // FLAGS is read as hex here, while --flags on the command line uses base 0.
    const auto flags = w.size() > 2 ? ParseNumber(arg(2), 16, 0xFFFF) : std::optional<uint64_t>(0);
    if (!v || !flags || w.size() > 3) return "error usage: version A.B.C.D.E.F [FLAGS]";
    d.Adapter.SetVersion(*v, static_cast<uint16_t>(*flags));
    return "ok";
  }
  if (cmd == "transmit-answer") {
    const auto a = ParseAnswer(arg(1));
    if (!a || w.size() != 2) return "error usage: transmit-answer none|accept|refuse";
    d.Adapter.SetTransmitAnswer(*a);
    return "ok";
  }
  // Only the exact words "0" and "1" are accepted; anything else is an unknown command.
  if (cmd == "silent" && w.size() == 2 && (w[1] == "0" || w[1] == "1")) {
    d.Adapter.SetSilent(w[1] == "1");
    return "ok";
  }
  if (cmd == "emit" && w.size() == 3) {
    char* end = nullptr;
    const double hz = std::strtod(w[2].c_str(), &end);
    // The same limits as --emit-*-rate. A rate of 0 stops that kind, and the Emitter drops its
    // schedule.
    if (*end != '\0' || !(hz >= 0) || hz > 1e6) return "error bad rate";
    if (w[1] == "can") {
      d.Traffic.SetRate(Emitter::Can, hz);
    } else if (w[1] == "j1939") {
      d.Traffic.SetRate(Emitter::J1939, hz);
    } else if (w[1] == "j1708") {
      d.Traffic.SetRate(Emitter::J1708, hz);
    } else {
      return "error usage: emit can|j1939|j1708 HZ";
    }
    return "ok";
  }
  // The reader loop ends after this reply, and the main loop sees Quit within one tick.
  if (cmd == "quit" && w.size() == 1) {
    d.Quit.store(true);
    return "ok";
  }
  // The whole line is echoed, including known commands given with the wrong number of words.
  return "error unknown command: " + line;
}

// Reads commands from standard input until its end or until the program stops.
void CommandReader(Device& d, bool verbose) {
  // Holds input that does not yet end in a newline. A last line without a newline is dropped when
  // the input ends.
  std::string buffer;
  char chunk[4096];
  while (!d.Quit.load()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The timeout lets the reader see a Quit set by a signal or by main within kIdleTick, even
    // when no input arrives.
    const int r = poll(&p, 1, static_cast<int>(kIdleTick.count()));
    // EINTR is retried; any other poll error ends reading and stops the program.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Read errors other than EINTR and EAGAIN also end reading.
    if (n <= 0) break;  // end of input
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 1);
      // Lines ending in CRLF are accepted.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines get no reply at all.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      Print(Execute(d, line, verbose));
    }
  }
  // Ending the input stops the whole program, as the usage text promises.
  d.Quit.store(true);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  // Signals are taken synchronously by the main thread; every thread started below inherits
  // the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writes to a closed socket or a closed output pipe then fail with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);
  if (options.ExitWithParent) {
    // The parent's death delivers SIGTERM, which is blocked here and so taken by sigtimedwait,
    // leading to an orderly stop that removes the entry.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 0;  // the parent is gone already
  }

  // The adapter is configured before any front exists, so the first host already sees this
  // version, answer and recording setting.
  AdapterSimulator adapter;
  adapter.SetVersion(options.Version, options.Flags);
  adapter.SetTransmitAnswer(options.Answer);
  adapter.SetRecording(options.Record);
  std::unique_ptr<Front> front;
  try {
    // --pty wins over --tcp, which in turn wins over the USB kinds.
    if (options.Pty) {
      front = std::make_unique<PtyFront>(adapter, options.PtyFront, options.PtyLink);
    } else if (!options.Tcp.empty()) {
      front = std::make_unique<TcpFront>(adapter, options.Tcp);
    } else {
      front = std::make_unique<UsbFront>(adapter, options.Front);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dral_adapter_sim_device: %s\n", e.what());
    return 1;
  }
  // The emitter thread starts here, before plugging in; with all rates 0 it only wakes once per
  // tick.
  Emitter traffic(adapter, options);
  Device device{adapter, *front, traffic};

  // On failure the program exits with status 1 and names the path and the reason; returning runs
  // the Emitter's destructor, which joins its thread.
  if (!front->Plug()) {
    std::fprintf(stderr, "dral_adapter_sim_device: cannot create %s: %s\n", front->Path().c_str(),
                 front->Failure().c_str());
    return 1;
  }
  device.Plugged.store(true);
  // Printed only once the entry exists, so a parent can wait for this line before starting the
  // server.
  Print("ready " + front->Path());

  std::thread reader;
  // The reader captures device and options by reference; they stay alive because the thread is
  // joined below.
  if (options.Control) reader = std::thread([&] { CommandReader(device, options.Verbose); });

  bool connected = false;
  size_t printed = 0;
  Narrator narrator;
  // kIdleTick expressed as a timespec: 0 s and 100,000,000 ns.
  const timespec tick{0, static_cast<long>(std::chrono::nanoseconds(kIdleTick).count())};
  while (!device.Quit.load()) {
    // Returns the signal taken, or -1 when the tick passes without one.
    const int s = sigtimedwait(&signals, nullptr, &tick);
    if (s == SIGUSR1) {
      Unplug(device, options.Verbose);
    } else if (s == SIGUSR2) {
      Plug(device, options.Verbose);
    } else if (s > 0) {
      device.Quit.store(true);
    }
    // Without --verbose the loop only serves signals and Quit.
    if (!options.Verbose) continue;
    // Connection changes are seen by polling once per tick, so a connection that lasts less than a
    // tick may print nothing.
    if (front->Connected() != connected) {
      connected = !connected;
      Print(connected ? "host connected" : "host disconnected");
    }
    const auto messages = adapter.Messages();
    // ClearRecords shrinks the list, so printing restarts from its first record.
    if (messages.size() < printed) printed = 0;  // the records were cleared
    for (; printed < messages.size(); ++printed) {
      const std::string line = narrator.Describe(messages[printed]);
      if (!line.empty()) Print(line);
    }
  }

  // The reader leaves within one poll timeout, but a running wait command can hold this join for
  // up to kMaxWaitMs.
  if (reader.joinable()) reader.join();
  // Removes the entry or link and closes the host's connection before the program exits.
  front->Unplug();
  if (options.Verbose) {
    // substr(3) drops the "ok " at the start of Status.
    Print("stopped; " + Status(device).substr(3));
  }
  return 0;
}
