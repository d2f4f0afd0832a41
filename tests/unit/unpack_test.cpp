// Unpacking a package: the program tree arrives whole; every hostile entry stops the unpack and
// leaves nothing behind, inside or outside the folder.
#include "update/unpack.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <sys/stat.h>

#include "support/packages.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using K = ArchiveEntry::Kind;

// The single top folder the package must hold. unpack_package takes its name and puts that
// folder's contents straight into dest, so the checks below read dest / "kelvora-desktop" rather
// than dest / top / "kelvora-desktop".
constexpr const char* top = "kelvora-desktop-0.8.1";

// Checks that a well-formed tree unpacks with its file bytes, its relative symlink and the owner's
// execute bit, but without the set-user-id bit.
TEST(UnpackPackage, UnpacksTheProgramTreeWithoutSpecialBits) {
    test::TempDir dir;
    const auto archive = dir / "p.tar.gz";
    test::write_tar_gz(archive, test::program_tree("0.8.1"));
    const auto dest = dir / "out";
    auto r = unpack_package(archive, top, dest);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(test::read_file(dest / "kelvora-desktop"), "#!/bin/sh\necho 0.8.1\n");
    EXPECT_EQ(test::read_file(dest / "webext" / "kv_webext.so"), std::string(3000, 'x'));
    EXPECT_EQ(fs::read_symlink(dest / "share"), "webext");
    // Uses ::stat rather than the filesystem library so that the raw mode word, S_ISUID included,
    // can be tested bit by bit.
    struct stat st {};
    ASSERT_EQ(::stat((dest / "kelvora-desktop").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(st.st_mode & S_ISUID) << "a set-user-id bit came from the package";
}

// Each case adds one bad entry to a good tree. The unpack must fail, the error must give the right
// reason, and nothing may remain in dest or at the paths the entry aims at.
TEST(UnpackPackage, RefusesEveryHostileEntry) {
    struct Case {
        const char* what;
        ArchiveEntry entry;
        // A substring the error text must contain, so a case fails if the refusal happens for some
        // other reason.
        const char* error_part;
    };
    const std::string t = top;
    const Case cases[] = {
        {"absolute path", {K::file, "/tmp/kv-evil-abs", "x"}, "absolute"},
        {"dot-dot", {K::file, t + "/../kv-evil-dotdot", "x"}, "\"..\""},
        {"dot-dot deeper", {K::file, t + "/webext/../../kv-evil", "x"}, "\"..\""},
        {"outside the top folder", {K::file, "other/kelvora-desktop", "x"}, "outside"},
        {"a second top file", {K::file, "kv-evil-top", "x"}, "outside"},
        {"absolute symlink", {K::symlink, t + "/lib", "/etc"}, "link leaving"},
        {"symlink climbing out", {K::symlink, t + "/lib", "../../.."}, "link leaving"},
        {"symlink climbing out from below",
         {K::symlink, t + "/webext/up", "../.."},
         "link leaving"},
        {"hard link outside the top folder", {K::hardlink, t + "/hl", "other/x"}, "link leaving"},
        {"hard link by absolute path", {K::hardlink, t + "/hl", "/etc/passwd"}, "link leaving"},
        {"character device", {K::chardev, t + "/null", ""}, "device"},
        {"named pipe", {K::fifo, t + "/pipe", ""}, "device"},
        {"top folder as a file", {K::file, t, "x"}, "not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh temp folder, so one case's leftovers cannot change another case's
        // result.
        test::TempDir dir;
        auto entries = test::program_tree("0.8.1");
        // In the middle, so that a good part is unpacked already when it comes.
        entries.insert(entries.begin() + (c.entry.name == t ? 0 : 3), c.entry);
        // For the top-name case the bad file goes in front, and the entry it pushed to index 1 is
        // dropped. The top name then appears only once, as a file.
        if (c.entry.name == t) entries.erase(entries.begin() + 1);
        const auto archive = dir / "p.tar.gz";
        test::write_tar_gz(archive, entries);
        const auto dest = dir / "out";
        auto r = unpack_package(archive, top, dest);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        EXPECT_FALSE(fs::exists(dest)) << "a refused package left its folder";
        // The escape targets of the dot-dot and absolute cases are checked after every case, not
        // only after their own.
        EXPECT_FALSE(fs::exists(dir / "kv-evil-dotdot"));
        // This path lies outside the temp folder, so a file left there by an earlier run would
        // also fail this check.
        EXPECT_FALSE(fs::exists("/tmp/kv-evil-abs"));
    }
}

TEST(UnpackPackage, RefusesLinksThatLeaveOnlyTogether) {
    // Each link alone stays inside by its text; the second one leads through the first, which
    // points at the folder itself, and so ends above it.
    test::TempDir dir;
    const std::string t = top;
    auto entries = test::program_tree("0.8.1");
    entries.push_back({K::dir, t + "/sub", "", 0755});
    entries.push_back({K::symlink, t + "/sub/c", ".."});
    // Trace: d is sub/d pointing at "c/..". c is sub/c pointing at "..", which is the top folder.
    // So c/.. is the top folder's parent, which is outside.
    entries.push_back({K::symlink, t + "/sub/d", "c/.."});
    const auto archive = dir / "p.tar.gz";
    test::write_tar_gz(archive, entries);
    auto r = unpack_package(archive, top, dir / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("link leaving"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(UnpackPackage, DoesNotWriteThroughALinkInThePackage) {
    // A link to a folder inside, then a file "through" it: harmless here, but the same trick with
    // a link made elsewhere is how archives escape; libarchive refuses the path.
    test::TempDir dir;
    const std::string t = top;
    auto entries = test::program_tree("0.8.1");
    entries.push_back({K::symlink, t + "/via", "webext"});
    entries.push_back({K::file, t + "/via/planted", "x"});
    const auto archive = dir / "p.tar.gz";
    test::write_tar_gz(archive, entries);
    auto r = unpack_package(archive, top, dir / "out");
    ASSERT_FALSE(r.ok());
    // The refusal names the entry it refused.
    EXPECT_NE(r.error().find("cannot unpack " + t + "/via/planted: "), std::string::npos)
        << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(UnpackPackage, UnpacksOnlyTheBytesThatWereVerified) {
    // The digest is taken from an open file, as the signature check does; then the file is
    // changed in place, or another file takes its name, before the unpack reads it.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& other)> change;
        bool ok;
        const char* program;  // the unpacked program's text when it succeeds
    };
    const Case cases[] = {
        {"untouched", [](const fs::path&, const fs::path&) {}, true, "#!/bin/sh\necho 0.8.1\n"},
        {"rewritten in place",
         [](const fs::path& file, const fs::path& other) {
             test::write_file(file, test::read_file(other));
         },
         false, ""},
        {"another file renamed over its name",
         [](const fs::path& file, const fs::path& other) { fs::rename(other, file); }, true,
         "#!/bin/sh\necho 0.8.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto archive = dir / "p.tar.gz";
        const auto other = dir / "q.tar.gz";
        test::write_tar_gz(archive, test::program_tree("0.8.1"));
        // The same top folder, another program in it.
        auto entries = test::program_tree("0.8.1");
        // The program's text is the only difference from the first archive, so the unpacked
        // program shows which archive's bytes were read.
        entries[1].content = "#!/bin/sh\necho planted\n";
        test::write_tar_gz(other, entries);

        // The handle stays open across the change, and unpack_package reads through this handle
        // rather than the path.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(archive.c_str(), "rb"),
                                                           std::fclose);
        ASSERT_TRUE(in);
        // The digest is taken over the open handle and later passed to unpack_package, which must
        // find the same bytes when it reads.
        auto digest = package_digest(in.get(), 1 << 20);
        ASSERT_TRUE(digest.ok()) << digest.error();
        // A rename over the name leaves the open handle on the old file, whose bytes still match
        // the digest. An in-place rewrite changes what the handle reads, so the check refuses.
        c.change(archive, other);
        auto r = unpack_package(in.get(), top, dir / "out", *digest);
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
        if (c.ok) {
            EXPECT_EQ(test::read_file(dir / "out" / "kelvora-desktop"), c.program);
        } else {
            EXPECT_NE(r.error().find("changed after it was verified"), std::string::npos)
                << r.error();
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// Covers four refusals: bytes that are no archive, an archive cut in half, a dest that already
// exists, and a top name the package does not hold.
TEST(UnpackPackage, RefusesDamagedArchivesAndAnExistingFolder) {
    test::TempDir dir;
    test::write_file(dir / "junk.tar.gz", "this is not an archive");
    EXPECT_FALSE(unpack_package(dir / "junk.tar.gz", top, dir / "a").ok());
    EXPECT_FALSE(fs::exists(dir / "a"));

    test::write_tar_gz(dir / "p.tar.gz", test::program_tree("0.8.1"));
    std::string bytes = test::read_file(dir / "p.tar.gz");
    test::write_file(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(unpack_package(dir / "cut.tar.gz", top, dir / "b").ok());
    EXPECT_FALSE(fs::exists(dir / "b"));

    fs::create_directories(dir / "c");
    test::write_file(dir / "c" / "keep", "mine");
    EXPECT_FALSE(unpack_package(dir / "p.tar.gz", top, dir / "c").ok());
    // The refusal must leave the existing folder and its file as they were.
    EXPECT_EQ(test::read_file(dir / "c" / "keep"), "mine");

    EXPECT_FALSE(unpack_package(dir / "p.tar.gz", "kelvora-desktop-0.9.0", dir / "d").ok());
    EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST(UnpackPackage, StopsAtItsSizeLimit) {
    test::TempDir dir;
    auto entries = test::program_tree("0.8.1");
    entries.push_back({K::file, std::string(top) + "/big", std::string(100000, 'z')});
    test::write_tar_gz(dir / "p.tar.gz", entries);
    // A 100000-byte file against 50000 in the first field of the limits gives "too large".
    auto r = unpack_package(dir / "p.tar.gz", top, dir / "out", {50000, 100});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("too large"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
    // The first field is raised to 1 << 30 (1073741824), far above the archive, so only the second
    // field, 3, can cause this failure.
    EXPECT_FALSE(unpack_package(dir / "p.tar.gz", top, dir / "out2", {1 << 30, 3}).ok());
}

}  // namespace
}  // namespace kv
