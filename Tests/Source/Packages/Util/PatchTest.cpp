// Binary patches: peer patches made by Debian's bsdiff and converted to our
// uncompressed layout must give what Debian's bspatch gives; hostile lengths fail.
#include <gtest/gtest.h>

#include "Corvenal/ErrorStack.h"
#include "Corvenal/File.h"
#include "Support/PatchWriter.h"

namespace {

using namespace PatchWriter;

// Run-length data as a writer that leaves the trailing zeros to the reader's
// zero-fill packs it: the runs stop short of the stated size.
Bytes PackRLEWithoutTrailingZeros(const Bytes& data, uint32_t skip)
{
    // Drops the zeros at the end; data made of zeros alone leaves nothing to pack, which is
    // allowed.
    size_t kept = data.size();
    while (kept > 0 && data[kept - 1] == 0)
        --kept;
    Bytes packed = PackRLE(Bytes(data.begin(), data.begin() + kept), skip);
    // PackRLE has stated the shortened size, so the first four bytes are rewritten, lowest byte
    // first, with the full one. For data {7, 0, 0} and skip 24 just the 7 is packed, while the
    // header states 27.
    const uint32_t stated = uint32_t(data.size()) + skip;
    for (int i = 0; i < 4; ++i)
        packed[i] = uint8_t(stated >> (8 * i));
    return packed;
}

TEST(PatchPeerTest, BsdiffPatchesApplyLikeBspatch)
{
    std::string lorem;
    for (int i = 0; i < 300; ++i)
        lorem += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    std::string edited = lorem;
    // 60 characters take the place of 40, so the text behind them moves by 20 and the patch has to
    // jump within the source as well as add bytes.
    edited.replace(1000, 40, "an edited stretch of text that is longer than the one before");
    edited.insert(5000, "inserted words ");
    Bytes binOld = RandomBytes(20000, 1), binNew = binOld;
    // Scattered small changes produce nonzero difference bytes, while the insertion and removal
    // below shift long unchanged stretches. The new file ends up with 20000 + 500 - 300 = 20200
    // bytes.
    for (size_t i = 0; i < binNew.size(); i += 97)
        binNew[i] = uint8_t(binNew[i] + 3);
    binNew.insert(binNew.begin() + 7000, 500, 0x5A);
    binNew.erase(binNew.begin() + 15000, binNew.begin() + 15300);

    struct Case {
        const char* name;
        Bytes from, to;
    } cases[] = {
        {"text", Text(lorem), Text(edited)},
        {"binary", binOld, binNew},
        // Debian's bsdiff cannot map empty files; the empty cases are hand-built below.
        {"to one byte", Text("old content"), Text("!")},
        {"to itself", binOld, binOld},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path oldFile = dir.path() / "old", newFile = dir.path() / "new", patchFile = dir.path() / "patch",
                       peerOut = dir.path() / "peer";
        WriteFile(oldFile, c.from);
        WriteFile(newFile, c.to);
        // Both peer programs have to run and exit with 0, or the test stops here.
        ASSERT_EQ(RunProgram({"bsdiff", oldFile, newFile, patchFile}), 0);
        ASSERT_EQ(RunProgram({"bspatch", oldFile, peerOut, patchFile}), 0);
        const Bytes expected = ReadFile(peerOut);
        // Checks the peer itself first: once its output equals the new file, a later mismatch can
        // be put down to our own reader.
        ASSERT_EQ(expected, c.to);

        const Bytes block = ConvertPeerPatch(ReadFile(patchFile));
        const uint32_t n = uint32_t(c.to.size());
        // One block in six wrappings: plain and run-length, each in the older and the chunked
        // format, then the run-length ones again without their trailing zeros. The older format's
        // stated size counts 24 bytes more than the block, hence skip 24 there and 0 in the
        // chunked one.
        const Bytes patches[] = {
            LegacyPatch(P::BSDiff::k_flagBSDP, c.from, n, block),
            LegacyPatch(P::BSDiff::k_flagBSD0, c.from, n, PackRLE(block, 24)),
            V2Patch("BSDP", c.from, c.to, block),
            V2Patch("BSD0", c.from, c.to, PackRLE(block, 0)),
            LegacyPatch(P::BSDiff::k_flagBSD0, c.from, n, PackRLEWithoutTrailingZeros(block, 24)),
            V2Patch("BSD0", c.from, c.to, PackRLEWithoutTrailingZeros(block, 0)),
        };
        for (const Bytes& patch : patches) {
            // Filled with 0xEE so that a byte the patch leaves unwritten shows up in the
            // comparison.
            Bytes out(c.to.size(), 0xEE);
            EXPECT_TRUE(ApplyTo(patch, c.from, out));
            EXPECT_EQ(out, expected);
        }
    }
}

// --- hand-built patches ------------------------------------------------------------

TEST(PatchTest, ControlTriplesAddSourceBytesAndMoveBack)
{
    // x = 3, y = 2, z = -5: the second triple reads the source from its start again.
    const Bytes source = {10, 20, 30, 40, 50};
    const Bytes diff = {1, 1, 1, 2, 2, 2};
    const Bytes extra = {'x', 'y'};
    // The first triple adds 1 to 10, 20 and 30, then copies 'x' and 'y' from the extra bytes. The
    // second adds its three 2s at source positions -2, -1 and 0, so just the last one meets a
    // source byte, 10 + 2 = 12. The target size is 3 + 2 + 3 = 8.
    const Bytes block = BsdiffBlock({{3, 2, -5}, {3, 0, 0}}, diff, extra, 8);
    Bytes out(8);
    ASSERT_TRUE(P::ApplyBSDiffPatch(block.data(), block.size(), out.data(), out.size(), source.data(), source.size()));
    // The old position went from 3 to -2: bytes before the source add nothing.
    EXPECT_EQ(out, (Bytes{11, 21, 31, 'x', 'y', 2, 2, 12}));

    // An empty target from an empty source: no triples, nothing left over.
    const Bytes none = BsdiffBlock({}, {}, {}, 0);
    // Null pointers are accepted here because each goes with a length of zero.
    EXPECT_TRUE(P::ApplyBSDiffPatch(none.data(), none.size(), nullptr, 0, nullptr, 0));
    Bytes empty;
    EXPECT_TRUE(ApplyTo(V2Patch("BSDP", empty, empty, none), empty, empty));
    EXPECT_TRUE(ApplyTo(LegacyPatch(P::BSDiff::k_flagBSD0, empty, 0, PackRLE(none, 24)), empty, empty));

    // Bytes past the source's end add nothing.
    Bytes out2(3);
    // The first triple writes nothing and moves the source position to 4. The second then reads 50
    // + 1 = 51 there, and its other two bytes lie past the end and come out as the plain
    // difference bytes 2 and 3.
    const Bytes past = BsdiffBlock({{0, 0, 4}, {3, 0, 0}}, {1, 2, 3}, {}, 3);
    ASSERT_TRUE(P::ApplyBSDiffPatch(past.data(), past.size(), out2.data(), 3, source.data(), source.size()));
    EXPECT_EQ(out2[0], 51);
    EXPECT_EQ(out2[1], 2);
}

TEST(PatchTest, BlocksMustBeUsedUpExactly)
{
    const Bytes source = {1, 2, 3};
    Bytes out(3);
    // dstSize is the size the caller expects, given apart from the one stated in the block; both
    // must agree. Leftovers count as errors even when the target is already complete: the extra
    // triple {0, 0, 0} would write nothing, yet the block is refused.
    const struct {
        const char* name;
        Bytes block;
        unsigned long dstSize;
    } cases[] = {
        {"target size differs", BsdiffBlock({{3, 0, 0}}, {0, 0, 0}, {}, 3), 2},
        {"diff left over", BsdiffBlock({{3, 0, 0}}, {0, 0, 0, 0}, {}, 3), 3},
        {"extra left over", BsdiffBlock({{3, 0, 0}}, {0, 0, 0}, {9}, 3), 3},
        {"control left over", BsdiffBlock({{3, 0, 0}, {0, 0, 0}}, {0, 0, 0}, {}, 3), 3},
        {"x past target", BsdiffBlock({{4, 0, 0}}, {0, 0, 0, 0}, {}, 3), 3},
        {"y past extra", BsdiffBlock({{1, 2, 0}}, {0}, {7}, 3), 3},
        {"negative x", BsdiffBlock({{-1, 0, 0}}, {}, {}, 3), 3},
        {"bad magic", Bytes(32, 'B'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(P::ApplyBSDiffPatch(c.block.data(), c.block.size(), out.data(), c.dstSize, source.data(), 3));
    }
}

TEST(PatchTest, RunLengthDecoding)
{
    // Output stops at the stated size (less the skip); bytes that no run
    // reaches, after a cut literal run or after the last run, are zero.
    const struct {
        const char* name;
        Bytes data;
        unsigned skip;
        Bytes out;
    } good[] = {
        {"literal and zero runs", {9, 0, 0, 0, 0x81, 'a', 'b', 0x02, 0x82, 'c', 'd', 'e', 0x00},
         0, {'a', 'b', 0, 0, 0, 'c', 'd', 'e', 0}},
        {"a run cut at the stated size", {27, 0, 0, 0, 0x85, 1, 2, 3, 4, 5, 6}, 24, {1, 2, 3}},
        {"literal run cut by the input", {5, 0, 0, 0, 0x84, 'a', 'b'}, 0, {'a', 'b', 0, 0, 0}},
        {"runs end short of the size", {6, 0, 0, 0, 0x80, 7, 0x01}, 0, {7, 0, 0, 0, 0, 0}},
        {"no runs at all", {3, 0, 0, 0}, 0, {0, 0, 0}},
        {"stated size zero", {24, 0, 0, 0, 0x85, 1}, 24, {}},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.name);
        // size goes in as the length of the packed data and comes back as the length of the
        // decoded block.
        unsigned size = unsigned(c.data.size());
        auto block = P::BSDiff::DecodeRLE(c.data.data(), &size, c.skip);
        // A null result means failure, so even a block of stated size zero must come back as a
        // non-null pointer.
        ASSERT_TRUE(block);
        ASSERT_EQ(size, c.out.size());
        EXPECT_EQ(Bytes(block.get(), block.get() + size), c.out);
    }

    // The stated size is checked before there is anything to decode. With 10 stated and 24 to
    // skip, the difference would be negative, and the last two cases exceed a limit, either the
    // default one or the 9 passed in.
    const struct {
        const char* name;
        Bytes data;
        unsigned skip;
        uint64_t limit;
    } bad[] = {
        {"under 4 bytes", {1, 0, 0}, 0, P::BSDiff::k_unpackedLimit},
        {"stated size below skip", {10, 0, 0, 0, 0x00}, 24, P::BSDiff::k_unpackedLimit},
        {"stated size past the default limit", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, P::BSDiff::k_unpackedLimit},
        {"stated size past the caller's limit", {10, 0, 0, 0}, 0, 9},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        unsigned size = unsigned(c.data.size());
        EXPECT_FALSE(P::BSDiff::DecodeRLE(c.data.data(), &size, c.skip, c.limit));
    }
    // The limit itself is still allowed: a stated size of 10 passes with limit 10, although 9
    // refuses it above.
    const Bytes atLimit = {10, 0, 0, 0};
    unsigned size = unsigned(atLimit.size());
    EXPECT_TRUE(P::BSDiff::DecodeRLE(atLimit.data(), &size, 0, 10));
}

TEST(PatchTest, LegacyCopyAndChecks)
{
    Bytes empty, out;
    EXPECT_TRUE(ApplyTo(LegacyPatch(P::BSDiff::k_flagCopy, empty, 0, {}), empty, out));

    // COPY copies the payload, whatever the source.
    const Bytes source = Text("old"), target = Text("brand new");
    out.assign(target.size(), 0);
    // The target has 9 bytes and the source 3, which the older format accepts because the result
    // comes from the payload alone. The chunked COPY below needs equal sizes instead.
    EXPECT_TRUE(ApplyTo(LegacyPatch(P::BSDiff::k_flagCopy, source, uint32_t(target.size()), target), source, out));
    EXPECT_EQ(out, target);

    // A CRC mismatch fails without touching dst; so does a wrong source size.
    const Bytes block = BsdiffBlock({{0, 3, 0}}, {}, Text("abc"), 3);
    Bytes patch = LegacyPatch(P::BSDiff::k_flagBSDP, source, 3, block);
    // Byte 4 is the lowest byte of the stored CRC, so this flips its lowest bit.
    patch[4] ^= 1;
    out.assign(3, 0xEE);
    EXPECT_FALSE(ApplyTo(patch, source, out));
    EXPECT_EQ(out, Bytes(3, 0xEE));
    auto p = P::Patch::GetPatch(patch.data(), patch.size());
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->GetPatchClass(), "legacy");
    std::string message;
    EXPECT_FALSE(p->ValidateSource(source.data(), source.size(), message));
    char expectedText[64];
    // The expected value is the altered one read from the patch, the actual one is computed from
    // the source.
    std::snprintf(expectedText, sizeof expectedText, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)",
                  Crc(source) ^ 1, Crc(source));
    EXPECT_EQ(message, expectedText);
    // The same XOR again restores the stored CRC, and the patch applies.
    patch[4] ^= 1;
    EXPECT_TRUE(ApplyTo(patch, source, out));
    EXPECT_EQ(out, Text("abc"));
    // Four bytes are given where the patch was made for three.
    EXPECT_FALSE(ApplyTo(patch, Text("old!"), out));
    // COUP is recognised but never applies.
    EXPECT_FALSE(ApplyTo(LegacyPatch(P::BSDiff::k_flagCOUP, source, 3, {}), source, out));
}

TEST(PatchTest, ChunkedCopyAndUnknownTransform)
{
    const Bytes source = Text("same bytes");
    Bytes out(source.size());
    // The payload is empty: the chunked COPY takes its bytes from the source.
    const Bytes patch = V2Patch("COPY", source, source, {});
    EXPECT_TRUE(ApplyTo(patch, source, out));
    EXPECT_EQ(out, source);

    auto p = P::Patch::GetPatch(patch.data(), patch.size());
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->GetPatchClass(), "v2patch");
    EXPECT_EQ(p->GetTransformType(), P::k_tagCOPY);
    EXPECT_EQ(p->GetSourceSize(), source.size());
    // 16 bytes of PTCH chunk, 40 of MD5 chunk and 12 of transform header come before the patch
    // data.
    EXPECT_EQ(p->GetPatchDataOffset(), 68u);
    std::string message;
    EXPECT_TRUE(p->ValidateSource(source.data(), source.size(), message));
    EXPECT_FALSE(p->ValidateSource(out.data(), out.size() - 1, message));

    const struct {
        const char* name;
        Bytes patch;
        size_t dstSize;
    } failing[] = {
        {"copy with other sizes", patch, source.size() + 1},
        {"unknown transform", V2Patch("ABCD", source, source, {}), source.size()},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so that a record left by an earlier failure cannot satisfy the
        // check below. Both cases must report the same category and code.
        Corvenal::File::SetLastErrorStack(nullptr);
        Bytes dst(c.dstSize);
        EXPECT_FALSE(ApplyTo(c.patch, source, dst));
        Corvenal::Debug::ErrorStackRecord* stack = Corvenal::File::GetLastErrorStack();
        ASSERT_NE(stack, nullptr);
        EXPECT_TRUE(stack->FindCategoryCode(4, 1006));
    }
    // Leaves no record behind for the tests that follow.
    Corvenal::File::SetLastErrorStack(nullptr);
}

TEST(PatchTest, RecognitionMessages)
{
    // With no payload this is exactly 68 bytes: PTCH at 0, MD5_ at 16 and XFRM at 56. The cuts at
    // 16 and 56 therefore fall on chunk borders, while the one at 12 splits the first chunk.
    const Bytes copy = V2Patch("COPY", {}, {}, {});
    Bytes noMd5(copy.begin(), copy.begin() + 16); // PTCH chunk only
    Bytes noXfrm(copy.begin(), copy.begin() + 56);
    Bytes shortPtch(copy.begin(), copy.begin() + 12);
    Bytes bigXfrm = copy;
    // Byte 60 is the lowest byte of the transform chunk's size, which counts its own 12-byte
    // header. 13 reaches one byte past the end at 68, and 11 is less than the header itself.
    bigXfrm[60] = 13; // XFRM size 13 passes the end
    Bytes smallXfrm = copy;
    smallXfrm[60] = 11;
    Bytes legacy = LegacyPatch(P::BSDiff::k_flagCopy, {}, 0, {});
    // The older-format cases each change one byte of a valid header, so the message can be tied to
    // that field.
    const struct {
        const char* name;
        Bytes data;
        const char* message; // null: recognised
    } cases[] = {
        {"too short", Bytes(23, 0), "Failed to read old-style header - too short?"},
        {"header size", [&] { Bytes b = legacy; b[0] = 25; return b; }(), "Old style patch - header size mismatch"},
        {"version", [&] { Bytes b = legacy; b[2] = 3; return b; }(), "Old style patch - version mismatch"},
        {"flag", [&] { Bytes b = legacy; b[3] = 8; return b; }(), "Old style patch - Invalid flag for transform type"},
        {"no MD5 chunk", noMd5, "New style patch - couldn't find MD5 chunk"},
        {"no transform chunk", noXfrm, "New style patch - couldn't find transform chunk"},
        {"PTCH cut short", shortPtch, "New style patch - patch chunk too short"},
        {"XFRM past the end", bigXfrm, "New style patch - transform chunk size out of range"},
        {"XFRM under its header", smallXfrm, "New style patch - transform chunk size out of range"},
        {"legacy", legacy, nullptr},
        {"chunked", copy, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P::Error error;
        auto p = P::Patch::CreatePatch(std::make_unique<P::PatchBuffer>(c.data.data(), c.data.size()), error);
        if (c.message) {
            EXPECT_FALSE(p);
            EXPECT_EQ(error.message, c.message);
        } else {
            EXPECT_TRUE(p);
            // Success must leave the message empty, so a caller can rely on text being there just
            // for failures.
            EXPECT_EQ(error.message, "");
        }
    }
}

TEST(PatchTest, ChunkWalk)
{
    // A second chunk of size 0 ends the walk.
    Bytes data;
    PutTag(data, "ABCD");
    Put32(data, 8);
    PutTag(data, "ZERO");
    Put32(data, 0);
    PutTag(data, "MD5_");
    Put32(data, 40);
    data.resize(data.size() + 32);
    P::MemoryStream mem(data.data(), data.size());
    P::PatchStream<P::MemoryStream> stream(mem);
    uint64_t at = 0;
    // The chunk of size 0 can still be found itself, since its tag is compared before the walk
    // moves on.
    EXPECT_TRUE(stream.FindChunk(P::MakeTag("ZERO"), at));
    EXPECT_EQ(at, 8u);
    EXPECT_FALSE(stream.FindChunk(P::k_tagMD5, at));

    // Sizes that would wrap a 32-bit offset walk past the end instead.
    Bytes wrap;
    PutTag(wrap, "AAAA");
    // Added to 8 in 32 bits, this size gives 0, which would lead back into the data already
    // walked.
    Put32(wrap, 0xFFFFFFF8u);
    PutTag(wrap, "MD5_");
    Put32(wrap, 40);
    P::MemoryStream wrapMem(wrap.data(), wrap.size());
    P::PatchStream<P::MemoryStream> wrapStream(wrapMem);
    EXPECT_FALSE(wrapStream.FindChunk(P::k_tagMD5, at));

    // Chunk readers over a lazily loaded buffer read only the chunks' prefix.
    const Bytes source = Text("src"), target = Text("target");
    Bytes patch = V2Patch("COPY", source, target, Bytes(1000, 7));
    // Records the furthest byte that any read asks for. maxEnd is mutable because ReadP is const.
    struct Counting : P::MemoryStream {
        using MemoryStream::MemoryStream;
        mutable unsigned long maxEnd = 0;
        bool ReadP(unsigned long offset, unsigned char* dst, unsigned long length) const override
        {
            maxEnd = std::max(maxEnd, offset + length);
            return MemoryStream::ReadP(offset, dst, length);
        }
    } counting(patch.data(), patch.size());
    P::PatchBuffer buffer(&counting);
    P::PatchStream<P::PatchBuffer> lazy(buffer);
    P::MD5Chunk md5;
    P::PatchChunk sizes;
    // The chunks are asked for in the opposite order to their place in the patch, so each lookup
    // has to work on its own.
    ASSERT_TRUE(lazy.ReadChunk(md5));
    ASSERT_TRUE(lazy.ReadChunk(sizes));
    EXPECT_EQ(md5.source, Md5(source));
    EXPECT_EQ(md5.target, Md5(target));
    EXPECT_EQ(sizes.sourceSize, 3u);
    EXPECT_EQ(sizes.targetSize, 6u);
    // 16 + 40 = 56 is the end of the MD5 chunk; a larger value would mean that reading had gone on
    // towards the 1000 payload bytes.
    EXPECT_LE(counting.maxEnd, 56u);
}

// Every cut of a valid patch and every hostile length fails cleanly.
TEST(PatchTest, TruncatedAndOversizedLengthsFail)
{
    const Bytes source = RandomBytes(300, 5);
    Bytes target = source;
    target[10] ^= 0x55;
    target.push_back(1);
    Bytes diff(300, 0);
    diff[10] = uint8_t(target[10] - source[10]);
    // One triple covers the whole target: 300 source bytes with their differences, of which just
    // number 10 is nonzero, then the one appended byte.
    const Bytes block = BsdiffBlock({{300, 1, 0}}, diff, {1}, 301);
    const Bytes valid[] = {
        LegacyPatch(P::BSDiff::k_flagBSDP, source, 301, block),
        LegacyPatch(P::BSDiff::k_flagBSD0, source, 301, PackRLE(block, 24)),
        V2Patch("BSDP", source, target, block),
        V2Patch("BSD0", source, target, PackRLE(block, 0)),
    };
    for (const Bytes& patch : valid) {
        Bytes out(target.size());
        ASSERT_TRUE(ApplyTo(patch, source, out));
        EXPECT_EQ(out, target);
        // Recognises the older run-length patch by its place in the array, so the order of valid
        // matters and the loop must go by reference, not by copy.
        const bool legacyRuns = &patch == &valid[1];
        for (size_t cut = 0; cut < patch.size(); ++cut) {
            Bytes shortPatch(patch.begin(), patch.begin() + cut);
            if (!legacyRuns) {
                EXPECT_FALSE(ApplyTo(shortPatch, source, out)) << "cut at " << cut;
                continue;
            }
            // The older format has no length of its own around the runs: a cut
            // one decodes with zeros in place of the lost bytes (the engine's
            // digests catch that). A zero difference byte keeps the source
            // byte, a zero extra byte is zero; nothing else may change.
            std::fill(out.begin(), out.end(), 0xEE);
            // Refusing a cut patch is fine too; just those that are accepted have their bytes
            // checked. At byte 10 a lost difference gives source[10], and at byte 300 a lost extra
            // byte gives 0 in place of 1.
            if (!ApplyTo(shortPatch, source, out))
                continue;
            for (size_t i = 0; i < out.size(); ++i)
                EXPECT_TRUE(out[i] == target[i] || out[i] == (i < source.size() ? source[i] : 0))
                    << "cut at " << cut << ", byte " << i;
        }
    }

    // Lengths that pass the patch or wrap.
    const struct {
        const char* name;
        // The block has a 32-byte header with the control length at 8 and the diff length at 16,
        // then the triple as three 4-byte values at 32, 36 and 40.
        size_t offset; // into the BSDIFF40 block
        uint32_t value;
    } lengths[] = {
        {"control length huge", 8, 0x7FFFFFFFu},
        {"diff length huge", 16, 0x7FFFFFFFu},
        {"control length negative", 8, 0x80000001u},
        {"diff length negative", 16, 0x80000001u},
        {"first x huge", 32, 0x7FFFFFFFu},
        {"first y huge", 36, 0x7FFFFFFFu},
        {"first z far back", 40, 0xFFFFFFFFu},
    };
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so each case damages one field of an otherwise valid block.
        Bytes b = block;
        for (int i = 0; i < 4; ++i)
            b[c.offset + i] = uint8_t(c.value >> (8 * i));
        Bytes out(target.size());
        // The block has a single triple, and its z is applied after the last source byte has been
        // read.
        if (c.offset == 40) {
            // A far jump is legal when nothing is read from the source afterwards.
            EXPECT_TRUE(ApplyTo(V2Patch("BSDP", source, target, b), source, out));
            continue;
        }
        EXPECT_FALSE(ApplyTo(V2Patch("BSDP", source, target, b), source, out));
        EXPECT_FALSE(ApplyTo(LegacyPatch(P::BSDiff::k_flagBSDP, source, 301, b), source, out));
        // The runs are packed from the damaged block and decode without trouble, so the failure
        // has to come from the length inside it.
        EXPECT_FALSE(ApplyTo(V2Patch("BSD0", source, target, PackRLE(b, 0)), source, out));
    }

    // A run-length size beyond what the runs can hold.
    Bytes rle = PackRLE(block, 0);
    // Sets the top byte of the stated size: 345 bytes become 0x10000159, more than 268 million,
    // while the runs still describe 345.
    rle[3] = 0x10;
    Bytes out(target.size());
    EXPECT_FALSE(ApplyTo(V2Patch("BSD0", source, target, rle), source, out));
}

} // namespace
