// Our minisign check against keys and signatures made by Debian's `minisign` tool; each case also
// asks the tool itself, so the two never disagree but where we are stricter on purpose.
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sodium.h>

#include "support/packages.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using test::base64;
using test::unbase64;

constexpr std::uintmax_t cap = 1 << 20;

class MinisignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_minisign()) GTEST_SKIP() << "needs the minisign tool";
        ours_ = test::make_minisign_key(dir_.path(), "ours");
        other_ = test::make_minisign_key(dir_.path(), "other");
        package_ = dir_ / "package.tar.gz";
        std::string bytes;
        for (int i = 0; i < 100000; ++i) bytes.push_back(char(i * 7919 % 251));
        test::write_file(package_, bytes);
    }

    static std::vector<std::string> lines_of(const std::string& sig_b64) {
        const std::string text = unbase64(sig_b64);
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    static std::string line_of(const std::string& sig_b64, int index) {
        return lines_of(sig_b64).at(index);
    }

    // The signature file's lines, replaced one by one.
    static std::string with_line(const std::string& sig_b64, int index, const std::string& line) {
        auto lines = lines_of(sig_b64);
        lines.at(index) = line;
        std::string out;
        for (auto& l : lines) out += l + "\n";
        return base64(out);
    }

    test::TempDir dir_;
    test::MinisignPair ours_;
    test::MinisignPair other_;
    std::filesystem::path package_;
};

TEST_F(MinisignTest, KeyParsesFromTheKeyFileAndFromTheKeyLine) {
    auto from_file = parse_minisign_key(ours_.pub_base64);
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    // The file is 113 bytes: its Base64 is 152 characters, also without its padding.
    EXPECT_EQ(ours_.pub_base64.size(), 152u);
    std::string unpadded = ours_.pub_base64;
    while (unpadded.back() == '=') unpadded.pop_back();
    auto from_unpadded = parse_minisign_key(unpadded);
    ASSERT_TRUE(from_unpadded.ok()) << from_unpadded.error();
    auto from_line = parse_minisign_key(ours_.key_line);
    ASSERT_TRUE(from_line.ok()) << from_line.error();
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key, from_unpadded->key);
    // The id reads as the comment line prints it.
    const std::string text = test::read_file(ours_.pub);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "untrusted comment: minisign public key " + key_id_text(from_file->id));
}

TEST(MinisignKeyId, ReadsAsTheToolPrintsIt) {
    // Stored little-endian; printed as a number, without leading zeros.
    const std::pair<std::array<std::uint8_t, 8>, const char*> cases[] = {
        {{0x3b, 0xc5, 0x5f, 0x9e, 0x32, 0xbe, 0xc8, 0x58}, "58C8BE329E5FC53B"},
        {{0x57, 0x80, 0xca, 0x00, 0x5b, 0x50, 0x6d, 0x02}, "26D505B00CA8057"},
        {{0x0f, 0, 0, 0, 0, 0, 0, 0}, "F"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(key_id_text(id), text);
}

TEST_F(MinisignTest, MalformedKeysAreRefused) {
    const std::string line = unbase64(ours_.key_line);
    const std::string cases[] = {
        "",
        "not base64 !!",
        base64("untrusted comment: x\n"),                                // no key line
        base64("hello\n" + ours_.key_line + "\n"),                       // no comment
        base64(line.substr(0, 41)),                                      // short
        base64("Ex" + line.substr(2)),                                   // other algorithm
        base64("untrusted comment: x\n" + ours_.key_line + "\nmore\n"),  // extra line
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_minisign_key(text).ok()) << text;
    }
}

TEST_F(MinisignTest, VerdictsMatchTheTool) {
    const std::string valid = test::minisign_sign(ours_, package_, "timestamp:1 file:package");
    const std::string legacy = test::minisign_sign(ours_, package_, "legacy", true);
    const std::string by_other = test::minisign_sign(other_, package_, "timestamp:1");
    // The same bytes and the same signature line, with a trusted comment it was not made for.
    const std::string comment_changed =
        with_line(valid, 2, "trusted comment: timestamp:1 file:evil");
    // The global signature belongs to another comment: this one was made over "legacy".
    const std::string global_swapped = with_line(valid, 3, line_of(legacy, 3));
    // Another key's signature line behind our key id: only the signature itself can tell.
    std::string raw = unbase64(line_of(by_other, 1));
    raw.replace(2, 8, unbase64(ours_.key_line).substr(2, 8));
    const std::string forged = with_line(by_other, 1, base64(raw));
    // A genuine prehashed signature relabelled as the legacy form: in that form it signs its
    // 64 bytes themselves, so a file holding the package's digest passes the legacy check. The
    // global signature does not cover the label, so it still holds.
    std::string relabel = unbase64(line_of(valid, 1));
    relabel[1] = 'd';
    const std::string relabelled = with_line(valid, 1, base64(relabel));
    const std::string original = test::read_file(package_);
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(original.data()), original.size(),
                       nullptr, 0);
    std::string tampered = original;
    tampered[tampered.size() / 2] ^= 1;

    struct Case {
        const char* what;
        std::string signature;
        std::string file;
        bool ok;
        bool tool_ok;  // what minisign itself says
        const char* error_part;
    };
    const Case cases[] = {
        {"valid, prehashed", valid, original, true, true, ""},
        {"legacy form", legacy, original, false, true, "legacy"},
        {"relabelled to the legacy form, over the digest", relabelled, digest, false, true,
         "legacy"},
        {"relabelled, over the package", relabelled, original, false, false, "legacy"},
        {"tampered package", valid, tampered, false, false, "does not match its signature"},
        {"the digest for the package", valid, digest, false, false, "does not match its signature"},
        {"tampered trusted comment", comment_changed, original, false, false, "trusted comment"},
        {"global signature of another comment", global_swapped, original, false, false,
         "trusted comment"},
        {"other key", by_other, original, false, false, "another key"},
        {"other key's signature under our id", forged, original, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(package_, c.file);
        const Status ours = verify_minisign(ours_.pub_base64, c.signature, package_, cap);
        EXPECT_EQ(ours.ok(), c.ok) << (ours.ok() ? "" : ours.error());
        if (!ours.ok())
            EXPECT_NE(ours.error().find(c.error_part), std::string::npos) << ours.error();
        EXPECT_EQ(test::minisign_tool_verifies(ours_, package_, c.signature), c.tool_ok);
    }
    test::write_file(package_, original);
}

TEST_F(MinisignTest, TheDigestVerifiedIsTheFilesOwn) {
    const std::string valid = test::minisign_sign(ours_, package_, "timestamp:1");
    auto key = parse_minisign_key(ours_.pub_base64);
    auto sig = parse_minisign_signature(valid);
    ASSERT_TRUE(key.ok() && sig.ok());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(package_.c_str(), "rb"),
                                                       std::fclose);
    ASSERT_TRUE(in);
    // Read from wherever the handle stands: the whole file counts, from its start.
    std::fseek(in.get(), 1234, SEEK_SET);
    auto verified = verify_minisign(*key, *sig, in.get(), cap);
    ASSERT_TRUE(verified.ok()) << verified.error();
    auto again = package_digest(in.get(), cap);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*verified, *again);
    EXPECT_TRUE(verify_minisign(*key, *sig, *verified).ok());
    PackageDigest other = *verified;
    other[0] ^= 1;
    EXPECT_FALSE(verify_minisign(*key, *sig, other).ok());
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
    const std::string valid = test::minisign_sign(ours_, package_, "timestamp:1");
    const std::string text = unbase64(valid);
    const std::string raw = unbase64(line_of(valid, 1));
    const std::string cases[] = {
        "",
        "%%%",
        base64(""),
        base64(text.substr(0, text.rfind('\n', text.size() - 2) + 1)),  // three lines
        base64(text + "trusted comment: again\n"),                      // five lines
        with_line(valid, 0, "comment: x"),                              // no untrusted comment
        with_line(valid, 1, base64(raw.substr(0, 73))),                 // short signature line
        with_line(valid, 1, base64("EX" + raw.substr(2))),              // unknown algorithm
        with_line(valid, 1, "not base64 at all"),
        with_line(valid, 2, "comment: timestamp:1"),        // no trusted comment
        with_line(valid, 3, base64(std::string(63, 'a'))),  // short global signature
    };
    for (const auto& c : cases) {
        auto parsed = parse_minisign_signature(c);
        EXPECT_FALSE(parsed.ok()) << c;
        EXPECT_FALSE(verify_minisign(ours_.pub_base64, c, package_, cap).ok());
    }
}

TEST_F(MinisignTest, APackageAboveTheCapIsRefusedUnread) {
    const std::string valid = test::minisign_sign(ours_, package_, "timestamp:1");
    EXPECT_TRUE(verify_minisign(ours_.pub_base64, valid, package_, 100000).ok());
    auto r = verify_minisign(ours_.pub_base64, valid, package_, 99999);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kv
