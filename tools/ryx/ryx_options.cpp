/*
 * Turns the arguments of `ryx` into a RyxOptions, or throws UsageError with the reason. Parsing
 * takes two passes: getopt_long first gathers the options without regard to the command, then the
 * remaining words select the command, whose branch checks their number and refuses options that
 * belong to another. An option not given must therefore be told from a given one, which is why
 * empty paths are rejected and the sequence is an optional. The help and version texts are built
 * here too.
 */
#include "ryx_options.h"

#include <getopt.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace ryx::cli {
namespace {

// Starting at 256 keeps these ids clear of the character codes getopt_long returns: 'h' for the
// short option, ':' for a missing value and '?' for an unknown option.
enum OptionId { kKey = 256, kRotateFrom, kSequence, kFull, kStatement, kHelp, kVersion };

// The null third member makes getopt_long return the id itself instead of storing it; the all-zero
// entry ends the table.
const option kLongOptions[] = {
    {"key", required_argument, nullptr, kKey},
    {"rotate-from", required_argument, nullptr, kRotateFrom},
    {"sequence", required_argument, nullptr, kSequence},
    {"full", no_argument, nullptr, kFull},
    {"statement", no_argument, nullptr, kStatement},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// `--key=` satisfies getopt_long with an empty value. Later checks read an empty path as an option
// not given, so it has to be caught here.
void requireValue(const std::string& value, const std::string& option) {
    if (value.empty()) throw UsageError("option " + option + " needs a non-empty value");
}

}  // namespace

std::uint64_t parseSequenceValue(const std::string& value) {
    std::uint64_t sequence = 0;
    // from_chars skips no blanks, takes no sign for an unsigned type and stops at the first
    // character that is not a digit. `12x` leaves `end` at the x, and 18446744073709551616, one
    // above the largest 64-bit value, sets `error`; both are refused, while 0 is accepted.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), sequence);
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        throw UsageError("option --sequence needs a decimal number, not \"" + value + "\"");
    return sequence;
}

// The statuses 0 to 14 repeat the ExitStatus values and have to change with them; 20 to 24 belong
// to `update`, which main hands over before this parser runs.
std::string ryxUsageText() {
    return "Usage: ryx COMMAND [OPTION]... [ARGUMENT]\n"
           "Sign bundles and check who made them.\n"
           "\n"
           "Commands:\n"
           "  key new FILE            make an Ed25519 key pair: the private key FILE (0600)\n"
           "                          and the public key FILE.pub; prints its fingerprint\n"
           "  sign --key=KEY BUNDLE   sign (or re-sign) a bundle in place\n"
           "      --sequence=N        the release's sequence, rising with every release\n"
           "                          (default: SOURCE_DATE_EPOCH when set, else now in\n"
           "                          seconds)\n"
           "      --rotate-from=OLD   add a rotation record: the old private key OLD hands\n"
           "                          the application over to KEY\n"
           "  verify BUNDLE           check the signature; trust the key pinned for the\n"
           "                          application id, pinning it on first use\n"
           "      --key=PUBKEY        trust only this public key (or a key it rotated to);\n"
           "                          the pins are neither read nor written\n"
           "      --full              also check every image block against the tree\n"
           "      --statement         print the signed statement and stop\n"
           "  trust list              list the pinned keys\n"
           "  trust forget ID         remove the pin of an application id\n"
           "  update BUNDLE           bring a bundle to the latest version of its channel,\n"
           "                          from the URL it names (ryx-pack --update-url): only\n"
           "                          the blocks it lacks are fetched, each checked before\n"
           "                          it is written; the new version must be signed by the\n"
           "                          bundle's key (or a key it rotated to) with a higher\n"
           "                          sequence\n"
           "      --from=URL|FILE     take the new version from there\n"
           "      --check             say what an update would fetch and stop\n"
           "\n"
           "  -h, --help              show this text\n"
           "  --version               show the version\n"
           "\n"
           "verify prints lines \"id: \", \"version: \", \"sequence: \", \"fingerprint: \" and\n"
           "\"verdict: \". Pins are kept in $XDG_DATA_HOME/ryx/trusted (default\n"
           "~/.local/share/ryx/trusted). A fingerprint is the SHA-256 of the raw public key.\n"
           "\n"
           "Exit status:\n"
           "   0  success; verify: the bundle is trusted\n"
           "   1  a file could not be read or written, or the trust file is malformed\n"
           "   2  usage error\n"
           "   3  verify: the bundle is unsigned (and its id not pinned)\n"
           "   4  verify: signed by another key than the pinned or given one\n"
           "   5  verify: a lower sequence than the highest seen for the id (rollback)\n"
           "   6  verify: the bundle is unsigned but its id is pinned to a key\n"
           "   7  verify: the bundle does not match its signature\n"
           "   8  not a bundle (or one that cannot be signed as it is laid out)\n"
           "   9  the signature section is truncated, duplicated or malformed\n"
           "  10  the statement or signature section has an unknown format\n"
           "  11  a key file is missing or cannot be read\n"
           "  12  a key file holds no key of the needed kind (public for private, not\n"
           "      Ed25519, encrypted, not PEM)\n"
           "  13  the private key can be read by other users\n"
           "  14  sign: the bundle cannot be signed as asked; trust forget: no such pin\n"
           "  20  update: the bundle names no update URL and --from is not given\n"
           "  21  update: the URL or file cannot be read\n"
           "  22  update: the new version is refused (another application or key, a\n"
           "      lower sequence, unsigned after signed)\n"
           "  23  update: the new bundle's head or one of its blocks failed its check\n"
           "  24  update: another update of the same bundle is running\n";
}

// RYX_VERSION must be a string literal, since it is joined to its neighbours at compile time.
std::string ryxVersionText() { return "ryx (ryx) " RYX_VERSION "\n"; }

RyxOptions parseRyxOptions(int argc, char** argv) {
    RyxOptions options;
    // Clearing opterr keeps getopt_long from printing its own messages, so the UsageError is the
    // one report; setting optind starts the scan at the first argument even when an earlier scan
    // in the process moved it.
    opterr = 0;
    optind = 1;
    std::vector<std::string> words;
    int id;
    // Options may stand anywhere; "+" is not used, so getopt moves the words to the end.
    while ((id = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg ? optarg : "";
        switch (id) {
        case kKey: requireValue(value, "--key"); options.keyPath = value; break;
        case kRotateFrom: requireValue(value, "--rotate-from"); options.rotateFromPath = value; break;
        case kSequence: options.sequence = parseSequenceValue(value); break;
        case kFull: options.full = true; break;
        case kStatement: options.statement = true; break;
        case 'h':
        // Help ends parsing at once, so nothing after it is checked: `ryx --help --bogus` shows
        // the text, while `ryx --bogus --help` fails on the first option.
        case kHelp: options.command = Command::Help; return options;
        case kVersion: options.command = Command::Version; return options;
        // The leading ':' in the option string makes a missing value come back as ':' rather than
        // '?'. optind has already moved past the option, so the argument before it is the one to
        // name.
        case ':': throw UsageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default: throw UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    for (int i = optind; i < argc; ++i) words.emplace_back(argv[i]);
    if (words.empty()) throw UsageError("missing command");
    for (const std::string& word : words) {
        if (word.empty()) throw UsageError("an argument is empty");
    }

    // The count includes the command itself: `sign` and its bundle make 2, `trust forget ID` makes
    // 3.
    auto expectWords = [&](std::size_t count, const char* usage) {
        if (words.size() != count) throw UsageError(std::string("usage: ") + usage);
    };
    // Each flag allows one group of options; a group not allowed throws when one of its fields has
    // been set. `verify` passes (true, false, true), so even `--sequence=0` is refused there,
    // because the optional holds a value.
    auto refuseOptions = [&](bool allowKey, bool allowSign, bool allowVerify) {
        if (!allowKey && !options.keyPath.empty()) throw UsageError("option --key does not go with ryx " + words[0]);
        if (!allowSign && (!options.rotateFromPath.empty() || options.sequence))
            throw UsageError("options --sequence and --rotate-from go with ryx sign only");
        if (!allowVerify && (options.full || options.statement))
            throw UsageError("options --full and --statement go with ryx verify only");
    };
    const std::string& command = words[0];
    if (command == "key") {
        // The size is tested first so that words[1] exists when it is read.
        if (words.size() < 2 || words[1] != "new") throw UsageError("usage: ryx key new FILE");
        expectWords(3, "ryx key new FILE");
        // Has to come before keyPath receives FILE below: the field also holds --key, and the
        // check would then refuse the file name.
        refuseOptions(false, false, false);
        options.command = Command::KeyNew;
        options.keyPath = words[2];
    } else if (command == "sign") {
        expectWords(2, "ryx sign --key=KEY [--sequence=N] [--rotate-from=OLD] BUNDLE");
        refuseOptions(true, true, false);
        if (options.keyPath.empty()) throw UsageError("ryx sign needs --key=KEY");
        options.command = Command::Sign;
        options.bundlePath = words[1];
    } else if (command == "verify") {
        expectWords(2, "ryx verify [--key=PUBKEY] [--full | --statement] BUNDLE");
        refuseOptions(true, false, true);
        // --statement stops before a verdict is reached, so the options that bear on the verdict
        // are refused with it.
        if (options.statement && (options.full || !options.keyPath.empty()))
            throw UsageError("option --statement goes with no other option");
        options.command = Command::Verify;
        options.bundlePath = words[1];
    } else if (command == "trust") {
        refuseOptions(false, false, false);
        if (words.size() >= 2 && words[1] == "list") {
            expectWords(2, "ryx trust list");
            options.command = Command::TrustList;
        } else if (words.size() >= 2 && words[1] == "forget") {
            expectWords(3, "ryx trust forget ID");
            options.command = Command::TrustForget;
            options.id = words[2];
        } else {
            throw UsageError("usage: ryx trust list | ryx trust forget ID");
        }
    } else {
        throw UsageError("unknown command \"" + command + "\"");
    }
    return options;
}

}  // namespace ryx::cli
