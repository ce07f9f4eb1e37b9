/*
 * Turns a command line into Options in three stages. A raw scan of the words first sets the JSON
 * flag and spots help words. getopt_long then parses a copy of the words, and ApplyOption
 * range-checks each option and writes it into its field. Last come the rules that span options:
 * --time against --bytes, exactly one HOST, and the UDP block cap. Every failure returns false
 * with a one-line message in *error. Silent adjustments, such as capping --bytes or --block, are
 * recorded in options->notes.
 */
#include "client/options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "client/units.h"

namespace demo {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kMinTime{100};
constexpr milliseconds kMaxTime{3600 * 1000};
constexpr milliseconds kMinInterval{100};
constexpr milliseconds kMinTimeout{1};
constexpr std::int64_t kMostBytes = std::int64_t{1} << 62;  // what ParseBytes reads
constexpr const char* kBytesForm =
    "digits, optionally followed by K, M, G (10^3, 10^6, 10^9) or Ki, Mi, Gi (2^10, 2^20, 2^30)";

// Plain decimal digits only, with no sign, spaces or unit. Text of 18 digits at most cannot
// overflow int64, since 999...9 (18 nines) times 10 never happens, so empty text and 19 or more
// digits fail outright. "007" reads as 7, and the range check comes only after the whole text is
// read.
bool ParseInt(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// ParseBytes reads the digits and unit suffix. This wrapper adds the range check and a message
// naming the accepted form.
bool ParseRangedBytes(const char* name, const std::string& text, std::int64_t low,
                      std::int64_t high, std::int64_t* value, std::string* error) {
  std::int64_t v = 0;
  if (!ParseBytes(text, &v)) {
    *error = std::string(name) + ": '" + text + "' is not a byte count (" + kBytesForm + ")";
    return false;
  }
  // When high is the parser's own ceiling, the message gives only the lower bound. For --bytes it
  // reads "use at least 10 bytes" rather than a 19-digit upper limit.
  if (v < low || v > high) {
    *error = std::string(name) + ": " + text + " is out of range; use " +
             (high >= kMostBytes ? "at least " + std::to_string(low)
                                 : std::to_string(low) + " to " + std::to_string(high)) +
             " bytes";
    return false;
  }
  *value = v;
  return true;
}

// A non-numeric value and an out-of-range value get the same message, which gives the allowed
// range.
bool ParseRangedInt(const char* name, const std::string& text, std::int64_t low, std::int64_t high,
                    std::int64_t* value, std::string* error) {
  if (ParseInt(text, low, high, value)) return true;
  *error = std::string(name) + ": '" + text + "' is not a whole number from " +
           std::to_string(low) + " to " + std::to_string(high);
  return false;
}

// The values start at 256, above every character getopt_long can return for a short option, so a
// long-only option never collides with a letter.
enum LongOnly {
  kCompactaPort = 256,
  kPlainPort,
  kProductPortOption,
  kOnly,
  kData,
  kTimeout,
  kNoZeroCopy,
};

// getopt_long needs the all-null entry at the end. LongName and LongValue skip it by checking for
// a null name.
constexpr option kLongOptions[] = {
    {"compacta-port", required_argument, nullptr, kCompactaPort},
    {"plain-port", required_argument, nullptr, kPlainPort},
    {"product-port", required_argument, nullptr, kProductPortOption},
    {"udp", no_argument, nullptr, 'u'},
    {"time", required_argument, nullptr, 't'},
    {"bytes", required_argument, nullptr, 'n'},
    {"rounds", required_argument, nullptr, 'r'},
    {"interval", required_argument, nullptr, 'i'},
    {"block", required_argument, nullptr, 'l'},
    {"only", required_argument, nullptr, kOnly},
    {"data", required_argument, nullptr, kData},
    {"no-zerocopy", no_argument, nullptr, kNoZeroCopy},
    {"timeout", required_argument, nullptr, kTimeout},
    {"bind", required_argument, nullptr, 'B'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes getopt_long return ':' instead of '?' when a value is missing, which lets
// GetoptError tell "needs a value" apart from "unknown". 'J' exists only in short form, and it
// means the same as 'j'.
constexpr const char* kShortOptions = ":hut:n:r:i:l:B:jJ";

// Returns the first long name whose value matches, such as "compacta-port" for kCompactaPort, or
// "?" when no long form exists.
const char* LongName(int opt) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == opt) return o.name;
  }
  return "?";
}

// The value of the long option that name (with its "--") stands for, exactly or as an
// unambiguous prefix; 0 for none.
int LongValue(const std::string& name) {
  int found = 0;
  for (const option& o : kLongOptions) {
    // substr(2) drops the "--", so the caller must pass a name starting with it.
    if (o.name == nullptr || std::string(o.name).rfind(name.substr(2), 0) != 0) continue;
    // An exact match wins at once, even when it is also a prefix of a longer name.
    if (name.substr(2) == o.name) return o.val;
    // A second prefix match marks the name ambiguous (-1). For example, "--p" matches both
    // plain-port and product-port, so the function returns 0.
    found = found == 0 ? o.val : -1;
  }
  return found > 0 ? found : 0;
}

// The message for an option getopt_long refused; word is the argument it last moved past,
// which is the culprit for a long option but may be an earlier one for a short option
// inside a group such as -ux.
std::string GetoptError(int opt, const char* word) {
  // Cuts at '=', so "--udp=1" is reported as "--udp".
  std::string name(word, std::strcspn(word, "="));
  // The word counts as the culprit only if it starts with "--" and either getopt_long found no
  // option at all (optopt 0) or the word resolves to the option it reports. Otherwise the fault
  // lies with a short letter, possibly one inside a group in an earlier word.
  bool long_form = name.rfind("--", 0) == 0 && (optopt == 0 || LongValue(name) == optopt);
  if (long_form) {
    if (opt == ':') return "option '" + name + "' needs a value";
    // A known long option reported with '?' was given a value it does not take, as in "--udp=1".
    if (optopt != 0) return "option '" + name + "' takes no value";
    return "unrecognized option '" + name + "'";
  }
  const std::string letter = std::string("-") + static_cast<char>(optopt);
  if (opt == ':') return "option '" + letter + "' needs a value";
  return "unknown option '" + letter + "'";
}

// The parameter is taken by value, so lowercasing touches only the copy. "/?", "/H" and "/Help"
// all match.
bool HelpWord(std::string word) {
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "/?" || word == "/h" || word == "/help";
}

// Whether the arguments ask for JSON, as far as can be told without parsing them.
bool AsksForJson(const std::vector<std::string>& args) {
  // Skips args[0], the program name, when there is one. Any single-dash word containing j or J,
  // such as "-uj", counts as a JSON request.
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [](const std::string& a) {
    return a == "--json" || (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                             a.find_first_of("jJ") != std::string::npos);
  });
}

bool ApplyPort(int opt, const std::string& value, Options* options, std::string* error) {
  const std::string name = std::string("--") + LongName(opt);
  std::int64_t n = 0;
  // Only the product port may be 0, which means do not ask the product. The Compacta and plain
  // ports need 1 to 65535.
  const std::int64_t low = opt == kProductPortOption ? 0 : 1;
  if (!ParseRangedInt(name.c_str(), value, low, 65535, &n, error)) return false;
  // Any option other than the two measured ports lands in product_port.
  int& port = opt == kCompactaPort ? options->compacta_port
              : opt == kPlainPort  ? options->plain_port
                                   : options->product_port;
  port = static_cast<int>(n);
  return true;
}

bool ApplySeconds(const char* name, const std::string& value, milliseconds low, milliseconds high,
                  bool zero_allowed, milliseconds* target, std::string* error) {
  // Zero is tried first as a range of exactly 0, so 0 is accepted even though it lies below low. A
  // failed first try falls through to the normal range.
  if (zero_allowed && ParseSeconds(value, milliseconds(0), milliseconds(0), target)) return true;
  if (ParseSeconds(value, low, high, target)) return true;
  *error = std::string(name) + ": '" + value + "' is not a number of seconds from " +
           (zero_allowed ? "0 (none) or " : "") + FormatDouble("%g", low.count() / 1000.0) +
           " to " + FormatDouble("%g", high.count() / 1000.0);
  return false;
}

// Applies one parsed option to *options.
bool ApplyOption(int opt, const std::string& value, Options* options, std::string* error) {
  std::int64_t n = 0;
  switch (opt) {
    case kCompactaPort:
    case kPlainPort:
    case kProductPortOption:
      return ApplyPort(opt, value, options, error);
    case 'u':
      options->protocol = Protocol::kUdp;
      return true;
    case 't':
      return ApplySeconds("--time", value, kMinTime, kMaxTime, false, &options->time, error);
    case 'n':
      // The lower bound is kMinTransfer because a smaller request word would be a compat packet,
      // not a transfer. The upper bound is the parser's ceiling, so that larger counts are capped
      // below rather than refused.
      if (!ParseRangedBytes("--bytes", value, kMinTransfer, kMostBytes, &n, error)) {
        return false;
      }
      // For example, "3G" gives 3000000000, which is more than kMaxTransfer. That adds a note and
      // sets bytes to 2147483647.
      if (n > kMaxTransfer) {
        options->notes.push_back("--bytes " + value + " is more than one transfer carries: " +
                                 std::to_string(kMaxTransfer) +
                                 " bytes (the demo protocol's largest count) per transfer");
        n = kMaxTransfer;
      }
      options->bytes = static_cast<std::int32_t>(n);
      return true;
    case 'r':
      if (!ParseRangedInt("--rounds", value, 1, kMaxRounds, &n, error)) return false;
      options->rounds = static_cast<int>(n);
      return true;
    case 'i':
      return ApplySeconds("--interval", value, kMinInterval, kMaxTime, true, &options->interval,
                          error);
    case 'l':
      // Limited to the TCP block size here. The UDP cap waits until every option is known.
      if (!ParseRangedBytes("--block", value, 1, kMaxTcpBlock, &n, error)) return false;
      options->block = static_cast<int>(n);
      return true;
    case kOnly:
      if (value != "compacta" && value != "plain") {
        *error = "--only: '" + value + "' is neither 'compacta' nor 'plain'";
        return false;
      }
      // Both flags are set on each use, so the last --only on the line decides.
      options->run_compacta = value == "compacta";
      options->run_plain = value == "plain";
      return true;
    case kData:
      if (value == "text") {
        options->payload = Payload::kText;
      } else if (value == "zeros") {
        options->payload = Payload::kZeros;
      } else if (value == "random") {
        options->payload = Payload::kRandom;
      } else {
        *error = "--data: '" + value + "' is not one of text, zeros, random";
        return false;
      }
      return true;
    case kNoZeroCopy:
      options->zero_copy = false;
      return true;
    case kTimeout:
      return ApplySeconds("--timeout", value, kMinTimeout, kMaxTime, false, &options->timeout,
                          error);
    case 'B':
      if (value.empty()) {
        *error = "--bind: the address is empty";
        return false;
      }
      options->bind = value;
      return true;
    case 'j':
    case 'J':
      options->json = true;
      return true;
  }
  *error = "internal error: unhandled option";
  return false;
}

}  // namespace

std::string Usage() {
  return "Usage: cpa_c HOST [options]\n"
         "Measures the demo server (cpa_s) on HOST: bulk transfers to the Compacta port,\n"
         "whose traffic the product compresses, and to the plain port, which it leaves\n"
         "alone, taken in turns (rounds A B, B A, A B, ...), then both side by side: each\n"
         "port's median rate and its spread, and their ratio, or \"no difference measured\"\n"
         "when the spreads overlap. First it asks the product on HOST what is installed.\n"
         "HOST is a host name or an IPv4 address.\n"
         "\n"
         "Options:\n"
         "  -t, --time SECONDS     measure each port for SECONDS in all, split evenly over\n"
         "                         the rounds; each turn sends one transfer after another\n"
         "                         until its time is up (default 3, so 1 s turns)\n"
         "  -n, --bytes BYTES      instead of a time: each turn is one transfer of BYTES,\n"
         "                         10 or more; above 2147483647 (the protocol's largest\n"
         "                         count) a transfer carries 2147483647\n"
         "  -r, --rounds N         rounds, 1 to 100 (default 3)\n"
         "  -i, --interval SECONDS a progress line every SECONDS while a port is measured,\n"
         "                         0.1 to 3600, or 0 for none (default 1; none in JSON)\n"
         "  -u, --udp              send UDP datagrams, each acknowledged by the server\n"
         "                         before the next goes (default TCP)\n"
         "  -l, --block BYTES      bytes per send, 1 to 65536 (default 8192); with --udp\n"
         "                         the datagram size, and values above 65507 (the largest\n"
         "                         IPv4 UDP payload) become 65507\n"
         "  -B, --bind ADDRESS     send from this local address\n"
         "      --compacta-port N  the Compacta port, 1 to 65535 (default 8000)\n"
         "      --plain-port N     the plain port, 1 to 65535 (default 8001)\n"
         "      --product-port N   the product's port on HOST, asked what is installed\n"
         "                         (default 20120; 0: do not ask)\n"
         "      --only PORT        measure one port only: compacta or plain\n"
         "      --data KIND        what the transfers carry: text (default; compresses\n"
         "                         like ordinary text), zeros or random (incompressible)\n"
         "      --no-zerocopy      send TCP data with send() from a buffer instead of\n"
         "                         sendfile() from a memory file holding one block\n"
         "      --timeout SECONDS  limit for connecting, for each send that makes no\n"
         "                         progress and for each reply, 0.001 to 3600 (default\n"
         "                         10); over UDP a datagram whose acknowledgment has not\n"
         "                         come within it (at most 1 s) goes again, up to 3 times\n"
         "  -j, -J, --json         print one JSON object instead of the text (also when\n"
         "                         something fails: it then has an \"error\")\n"
         "  -h, --help, /?, /h     print this help and exit\n"
         "\n"
         "Units: MB is 10^6 bytes and MB/s 10^6 bytes per second (8 Mbit/s). BYTES is a\n"
         "decimal number, optionally followed by K, M or G (10^3, 10^6, 10^9) or by Ki, Mi\n"
         "or Gi (2^10, 2^20, 2^30): 64Ki = 65536.\n"
         "\n"
         "Each timed turn starts with short warm-up transfers, not counted, that find the\n"
         "rate; then each transfer is one sample, sized to last about a quarter of the\n"
         "turn. A port's rate is the median of its samples, its spread the lowest to the\n"
         "highest. The ratio is the Compacta port's median over the plain port's; its\n"
         "range runs from the lowest Compacta rate over the highest plain one to the\n"
         "highest over the lowest. Over UDP every datagram waits for its acknowledgment,\n"
         "so the rate measures the round trip, not the bandwidth.\n"
         "\n"
         "Exit status: 0 when every exchange succeeded; 1 when one failed (a message on\n"
         "standard error names the host, the port and what happened; the other port is\n"
         "still measured and shown); 2 for a bad command line.\n";
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  // Set from the raw words before any parsing, so options->json already holds when parsing fails
  // and returns an error.
  options->json = AsksForJson(args);
  // Help words are looked for before getopt_long runs, so a help request wins over any error
  // elsewhere on the line.
  if (std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), HelpWord)) {
    options->help = true;
    return true;
  }
  // getopt_long needs mutable char* and may reorder argv. The copies own the text that argv points
  // into for as long as parsing lasts.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  // getopt_long keeps its state in globals: 0 starts it afresh for every call, and the
  // messages here replace its own.
  optind = 0;
  opterr = 0;
  bool timed = false;
  int opt;
  while ((opt = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr)) != -1) {
    if (opt == '?' || opt == ':') {
      *error = GetoptError(opt, argv[std::max(optind - 1, 1)]);
      return false;
    }
    if (opt == 'h') {
      options->help = true;
      return true;
    }
    // Tracked separately because options->time holds a default and cannot show whether -t was
    // given.
    timed |= opt == 't';
    // optarg is null for options without a value, and those receive an empty string.
    if (!ApplyOption(opt, optarg != nullptr ? optarg : "", options, error)) return false;
  }
  // A nonzero bytes means --bytes was given, since any accepted value is at least 10.
  if (timed && options->bytes != 0) {
    *error = "--time and --bytes exclude each other: a turn lasts a time or carries a size";
    return false;
  }
  // GNU getopt_long moves operands behind the options, so whatever is left from optind on is HOST
  // plus any extra words.
  if (optind >= argc) {
    *error = "missing HOST";
    return false;
  }
  if (optind + 1 < argc) {
    *error = std::string("unexpected argument '") + argv[optind + 1] + "'";
    return false;
  }
  options->host = argv[optind];
  if (options->host.empty()) {
    *error = "HOST is empty";
    return false;
  }
  // Applied last so that --block and --udp may come in either order.
  if (options->protocol == Protocol::kUdp && options->block > kMaxUdpBlock) {
    options->notes.push_back("--block " + std::to_string(options->block) + " over UDP: " +
                             std::to_string(kMaxUdpBlock) + " bytes, the largest IPv4 UDP payload");
    options->block = kMaxUdpBlock;
  }
  return true;
}

}  // namespace demo
