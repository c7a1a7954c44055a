/*
 * Checks the big-number functions against OpenSSL's BIGNUM and against values worked out by hand.
 * The fixture holds a seeded generator and an OpenSSL context; its tests run the same operation on
 * both sides and compare the results as hex or decimal text, except for the aliasing test, which
 * compares the library with itself. The plain tests pin down the edges: wrapping subtraction, zero
 * divisors, short buffers, malformed streams and seeded random numbers. Result numbers are often
 * reused from one call to the next, so a function must fully replace whatever an earlier call left
 * in them.
 */
#include "BigNumberTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace BigTest;

namespace {

// Lets a unique_ptr release the context through BN_CTX_free, which is the required counterpart of
// BN_CTX_new.
struct CtxDel {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// GoogleTest builds a new fixture object for each test, so every test starts from the same
// generator state and its operands do not depend on which other tests ran before it.
class BigNumberOracle : public ::testing::Test {
protected:
    // Scratch space that OpenSSL's multiplying, dividing and modular functions take their
    // temporaries from. One context serves a whole test.
    std::unique_ptr<BN_CTX, CtxDel> m_ctx{BN_CTX_new()};
    // The seed is fixed so that a failing operand turns up again on the next run. An extra draw
    // inside a test shifts all operands drawn after it in that test.
    std::mt19937_64 m_rng{0x5EED1234u};

    // Bit lengths from 64 to 4096, off the limb boundaries as well as on them.
    static std::vector<unsigned> Sizes() { return {1, 31, 32, 33, 64, 65, 95, 128, 200, 512, 1000, 1024, 2048, 4096}; }

    // The remainder is 0 to 3, so a Shape whose value is above 3 is not drawn until the 4 is
    // raised.
    Shape AnyShape() { return static_cast<Shape>(m_rng() % 4); }
};

// Compares hex text rather than limbs, so a failure prints both numbers in full next to the
// operands in the message. EXPECT lets the loop go on to the next operation after a mismatch.
void ExpectSame(const BigData& ours, const BIGNUM* ref, const std::string& what)
{
    EXPECT_EQ(Hex(ours), Hex(ref)) << what;
}

} // namespace

TEST_F(BigNumberOracle, RingOperationsMatchOpenSsl)
{
    for (unsigned bitsA : Sizes()) {
        for (unsigned bitsB : Sizes()) {
            for (int round = 0; round < 3; ++round) {
                Big a = Random(m_rng, bitsA, AnyShape());
                Big b = Random(m_rng, bitsB, AnyShape());
                Bn ra = ToBn(*a), rb = ToBn(*b), want(BN_new());
                Big r = New();
                std::string what = Hex(*a) + " , " + Hex(*b);

                SBigAdd(r.get(), *a, *b);
                BN_add(want.get(), ra.get(), rb.get());
                ExpectSame(*r, want.get(), "add " + what);

                SBigMul(r.get(), *a, *b);
                BN_mul(want.get(), ra.get(), rb.get(), m_ctx.get());
                ExpectSame(*r, want.get(), "mul " + what);

                SBigSquare(r.get(), *b);
                BN_sqr(want.get(), rb.get(), m_ctx.get());
                ExpectSame(*r, want.get(), "square " + Hex(*b));

                // SBigSub wraps when the second operand is larger, while BN_sub gives a negative
                // number. Putting the larger operand first keeps both sides to the same
                // non-negative difference.
                const BigData& hi = SBigCompare(*a, *b) >= 0 ? *a : *b;
                // Tests which object hi refers to, not its value. With equal values hi is a and lo
                // is b, so two separate operands are still subtracted.
                const BigData& lo = &hi == a.get() ? *b : *a;
                SBigSub(r.get(), hi, lo);
                BN_sub(want.get(), ToBn(hi).get(), ToBn(lo).get());
                ExpectSame(*r, want.get(), "sub " + what);
                // SBigCompare must return exactly -1, 0 or 1, while only the sign of BN_cmp is
                // used. The last arm is a bool that becomes 0 for equal numbers and 1 for a larger
                // a.
                EXPECT_EQ(SBigCompare(*a, *b), BN_cmp(ra.get(), rb.get()) < 0 ? -1 : BN_cmp(ra.get(), rb.get()) > 0);

                SBigGcd(r.get(), *a, *b);
                BN_gcd(want.get(), ra.get(), rb.get(), m_ctx.get());
                ExpectSame(*r, want.get(), "gcd " + what);

                SBigAnd(r.get(), *a, *b);
                // The expected AND is built bit by bit from zero: for 6 (110) and 3 (011) only bit
                // 1 is set in both, which gives 2. Clearing want first matters, because it still
                // holds the gcd.
                BN_zero(want.get());
                for (int i = 0; i < std::max(BN_num_bits(ra.get()), BN_num_bits(rb.get())); ++i) {
                    if (BN_is_bit_set(ra.get(), i) && BN_is_bit_set(rb.get(), i))
                        BN_set_bit(want.get(), i);
                }
                ExpectSame(*r, want.get(), "and " + what);
            }
        }
    }
}

TEST_F(BigNumberOracle, DivisionMatchesOpenSsl)
{
    Big q = New(), r = New(), check = New();
    Bn wantQ(BN_new()), wantR(BN_new());
    for (unsigned bitsA : Sizes()) {
        for (unsigned bitsB : Sizes()) {
            // Round 0 pairs any dividend with a TopHalf divisor, round 1 an AllOnes dividend with
            // a TopHalf divisor, round 2 leaves both free, and round 3 pairs an AllOnes dividend
            // with any divisor.
            for (int round = 0; round < 4; ++round) {
                // Long division's rare corrections need divisors whose top limb
                // is 0x80000000 and dividends full of 0xFFFFFFFF limbs.
                Big a = Random(m_rng, bitsA, round % 2 ? Shape::AllOnes : AnyShape());
                Big b = Random(m_rng, bitsB, round < 2 ? Shape::TopHalf : AnyShape());
                Bn ra = ToBn(*a), rb = ToBn(*b);
                // ASSERT ends the test here because a failed division leaves its result untouched,
                // and the comparisons below would then look at numbers from an earlier round.
                ASSERT_TRUE(SBigDiv(q.get(), *a, *b));
                ASSERT_TRUE(SBigMod(r.get(), *a, *b));
                // One BN_div call yields both expected values, while quotient and remainder come
                // from two separate calls on the other side, so each of them is checked on its
                // own.
                BN_div(wantQ.get(), wantR.get(), ra.get(), rb.get(), m_ctx.get());
                std::string what = Hex(*a) + " / " + Hex(*b);
                ExpectSame(*q, wantQ.get(), "quotient " + what);
                ExpectSame(*r, wantR.get(), "remainder " + what);
            }
        }
    }
}

TEST_F(BigNumberOracle, DivisionCorrectionCases)
{
    // Hand-made operands where the estimated quotient digit is too large.
    const char* cases[][2] = {
        {"FFFFFFFFFFFFFFFFFFFFFFFF", "800000000000000000000001"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "80000000FFFFFFFF"},
        {"7FFFFFFF800000010000000000000000", "800000000000000000000001"},
        {"800000000000000000000003", "200000000000000000000001"},
        {"FFFFFFFF00000000FFFFFFFF00000000FFFFFFFF", "80000000FFFFFFFFFFFFFFFF"},
        {"8000000000000000000000000000000000000000", "8000000000000001"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
        {"100000000000000000000000000000000", "100000001"},
        // The estimate survives the two-digit test and the divisor is added back.
        {"8000000000000000000000010000000000000000000000010000000000000001",
         "80000000000000000000000100000000FFFFFFFFFFFFFFFF"},
        {"800000000000000000000000FFFFFFFF7FFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFFFFFFFFFE",
         "7FFFFFFFFFFFFFFF800000000000000000000000FFFFFFFF"},
        {"FFFFFFFFFFFFFFFF00000000000000010000000000000000FFFFFFFFFFFFFFFE7FFFFFFFFFFFFFFF",
         "FFFFFFFFFFFFFFFF00000000000000010000000000000001"},
        {"FFFFFFFFFFFFFFFE0000000100000000000000010000000000000000000000010000000000000001",
         "FFFFFFFFFFFFFFFE0000000100000000FFFFFFFFFFFFFFFF00000000FFFFFFFF"},
    };
    Big q = New(), r = New();
    Bn wantQ(BN_new()), wantR(BN_new());
    // The fourth pair shows the trap. Its top limbs alone give 0x80000000 / 0x20000000 = 4, but 4
    // times the divisor is 0x800000000000000000000004, one more than the dividend. The quotient is
    // therefore 3 and the remainder 0x200000000000000000000000.
    for (auto& c : cases) {
        Big a = FromHex(c[0]), b = FromHex(c[1]);
        ASSERT_TRUE(SBigDiv(q.get(), *a, *b));
        ASSERT_TRUE(SBigMod(r.get(), *a, *b));
        BN_div(wantQ.get(), wantR.get(), ToBn(*a).get(), ToBn(*b).get(), m_ctx.get());
        ExpectSame(*q, wantQ.get(), std::string("quotient of ") + c[0] + " / " + c[1]);
        ExpectSame(*r, wantR.get(), std::string("remainder of ") + c[0] + " / " + c[1]);
    }
}

TEST_F(BigNumberOracle, ModularOperationsMatchOpenSsl)
{
    Big r = New();
    Bn want(BN_new());
    for (unsigned bits : {64u, 65u, 96u, 128u, 257u, 512u, 1024u, 2048u, 4096u}) {
        // The cost of a modular power grows with the length of both modulus and exponent, so from
        // 2048 bits on there is one round and the exponent below is held to 256 bits.
        int rounds = bits >= 2048 ? 1 : 3;
        for (int round = 0; round < rounds; ++round) {
            Big m = Random(m_rng, bits, AnyShape());
            Big base = Random(m_rng, bits + 40, AnyShape()); // larger than m: reduced first
            // One bit shorter than the modulus, so the product and the inverse are tried with an
            // operand that needs no reduction, next to base, which does.
            Big a = Random(m_rng, bits - 1, AnyShape());
            Big e = Random(m_rng, bits >= 2048 ? 256 : bits, AnyShape());
            Bn rm = ToBn(*m), rbase = ToBn(*base), ra = ToBn(*a), re = ToBn(*e);
            std::string what = " mod " + Hex(*m);

            ASSERT_TRUE(SBigPowMod(r.get(), *base, *e, *m));
            BN_mod_exp(want.get(), rbase.get(), re.get(), rm.get(), m_ctx.get());
            ExpectSame(*r, want.get(), "powmod" + what);

            ASSERT_TRUE(SBigMulMod(r.get(), *a, *base, *m));
            BN_mod_mul(want.get(), ra.get(), rbase.get(), rm.get(), m_ctx.get());
            ExpectSame(*r, want.get(), "mulmod" + what);

            // An inverse exists exactly when OpenSSL finds one.
            BN_CTX_start(m_ctx.get());
            // Returns want itself on success and null when a and m share a factor, which random
            // operands often do. After a null, want holds nothing worth comparing.
            BIGNUM* inv = BN_mod_inverse(want.get(), ra.get(), rm.get(), m_ctx.get());
            // A missing inverse is an expected outcome here, yet OpenSSL queues an error for it.
            // Clearing the queue keeps such entries from piling up and being taken for a later
            // failure.
            ERR_clear_error();
            BN_CTX_end(m_ctx.get());
            bool ok = SBigInvMod(r.get(), *a, *m);
            EXPECT_EQ(ok, inv != nullptr) << "invmod" << what;
            if (ok && inv)
                ExpectSame(*r, want.get(), "invmod" + what);
        }
    }
    // Small exponents of the plain power.
    for (unsigned e : {0u, 1u, 2u, 3u, 17u, 64u}) {
        // The largest exponent, 64, turns this 77-bit base into a number of up to 77 x 64 = 4928
        // bits. Exponent 0 must give 1.
        Big a = Random(m_rng, 77, Shape::AllOnes);
        Bn re(BN_new());
        BN_set_word(re.get(), e);
        SBigPow(r.get(), *a, e);
        BN_exp(want.get(), ToBn(*a).get(), re.get(), m_ctx.get());
        ExpectSame(*r, want.get(), "pow " + std::to_string(e));
    }
}

TEST_F(BigNumberOracle, ShiftsAndBitLengthMatchOpenSsl)
{
    Big r = New();
    Bn want(BN_new());
    for (unsigned bits : Sizes()) {
        Big a = Random(m_rng, bits, AnyShape());
        Bn ra = ToBn(*a);
        unsigned len = 0;
        SBigBitLen(*a, &len);
        EXPECT_EQ(len, static_cast<unsigned>(BN_num_bits(ra.get())));
        // 31, 32 and 33 lie around one limb, where a shift changes from moving bits to moving
        // whole limbs. Shifting right by the number's own length, or by one more, must leave zero.
        for (unsigned n : {0u, 1u, 31u, 32u, 33u, 64u, 100u, bits, bits + 1}) {
            SBigShl(r.get(), *a, n);
            BN_lshift(want.get(), ra.get(), static_cast<int>(n));
            ExpectSame(*r, want.get(), "shl " + std::to_string(n));
            SBigShr(r.get(), *a, n);
            BN_rshift(want.get(), ra.get(), static_cast<int>(n));
            ExpectSame(*r, want.get(), "shr " + std::to_string(n));
        }
    }
}

// Every two-operand function gives the same answer when its result is one of
// its operands, or both operands are one number.
TEST_F(BigNumberOracle, ResultsMayAliasOperands)
{
    using Binary = std::function<void(BigData*, const BigData&, const BigData&)>;
    // Wrappers give every function the same three-argument form, dropping a bool result or an
    // operand that is not needed. The shift of 37 is one whole 32-bit limb plus 5 bits, so limbs
    // and bits both move while result and operand share storage.
    const std::vector<std::pair<const char*, Binary>> ops = {
        {"add", SBigAdd},
        {"sub", SBigSub},
        {"mul", SBigMul},
        {"div", [](BigData* r, const BigData& a, const BigData& b) { SBigDiv(r, a, b); }},
        {"mod", [](BigData* r, const BigData& a, const BigData& b) { SBigMod(r, a, b); }},
        {"and", SBigAnd},
        {"or", SBigOr},
        {"xor", SBigXor},
        {"gcd", SBigGcd},
        {"invmod",
         [](BigData* r, const BigData& a, const BigData& b) {
             // A failed inversion leaves its result as it was, which would be zero in a new number
             // but the old operand in an aliased one. Setting zero makes both runs agree when
             // there is no inverse.
             if (!SBigInvMod(r, a, b))
                 SBigSetZero(r);
         }},
        {"powmod by a", [](BigData* r, const BigData& a, const BigData& b) { SBigPowMod(r, a, a, b); }},
        {"mulmod", [](BigData* r, const BigData& a, const BigData& b) { SBigMulMod(r, a, b, b); }},
        {"shl", [](BigData* r, const BigData& a, const BigData&) { SBigShl(r, a, 37); }},
        {"shr", [](BigData* r, const BigData& a, const BigData&) { SBigShr(r, a, 37); }},
        {"not", [](BigData* r, const BigData& a, const BigData&) { SBigNot(r, a); }},
        {"inc", [](BigData* r, const BigData& a, const BigData&) { SBigInc(r, a); }},
        {"dec", [](BigData* r, const BigData& a, const BigData&) { SBigDec(r, a); }},
    };
    for (auto& [name, op] : ops) {
        for (int round = 0; round < 5; ++round) {
            unsigned bitsA = 40 + static_cast<unsigned>(m_rng() % 700);
            unsigned bitsB = 40 + static_cast<unsigned>(m_rng() % 700);
            // The greater length goes to a, so div and mod get a dividend at least as long as the
            // divisor.
            Big a = Random(m_rng, std::max(bitsA, bitsB), AnyShape());
            Big b = Random(m_rng, std::min(bitsA, bitsB), AnyShape());
            Big want = New();
            // The reference answer is written to a number that is neither operand. The runs below
            // must reproduce it.
            op(want.get(), *a, *b);

            Big x = New(), y = New();
            SBigCopy(x.get(), *a);
            SBigCopy(y.get(), *b);
            op(x.get(), *x, *y);
            EXPECT_EQ(Hex(*x), Hex(*want)) << name << " into the first operand";
            // The previous call overwrote x, so it is restored. y was only read and still equals
            // b.
            SBigCopy(x.get(), *a);
            op(y.get(), *x, *y);
            EXPECT_EQ(Hex(*y), Hex(*want)) << name << " into the second operand";

            // First both operands are one number with a separate result, then all three are the
            // same object. An in-place function that writes a limb before it has finished reading
            // shows up in the second run.
            op(want.get(), *a, *a);
            SBigCopy(x.get(), *a);
            op(x.get(), *x, *x);
            EXPECT_EQ(Hex(*x), Hex(*want)) << name << " of a number with itself";
        }
    }
    // Squaring has a single operand and does not fit the table, so its in-place form is checked
    // here.
    Big a = Random(m_rng, 300), want = New();
    SBigSquare(want.get(), *a);
    SBigSquare(a.get(), *a);
    EXPECT_EQ(Hex(*a), Hex(*want));
}

TEST(BigNumber, SubtractionWrapsAtTheLongerOperand)
{
    Big a = New(), b = New(), r = New();
    SBigFromUnsigned(a.get(), 1);
    SBigFromUnsigned(b.get(), 2);
    // The difference is taken modulo 2^32 for each limb of the longer operand. 1 - 2 with one limb
    // each gives 2^32 - 1.
    SBigSub(r.get(), *a, *b);
    EXPECT_EQ(Hex(*r), "FFFFFFFF");

    a = FromHex("100000000");
    // Here the longer operand has two limbs, so the result is 2^64 - 2^32 + 2, or
    // FFFFFFFF00000002.
    SBigSub(r.get(), *b, *a);
    EXPECT_EQ(Hex(*r), "FFFFFFFF00000002");

    // Zero minus one borrows through a whole limb, although zero has no significant digits of its
    // own.
    SBigSetZero(a.get());
    SBigDec(r.get(), *a);
    EXPECT_EQ(Hex(*r), "FFFFFFFF");
    a = FromHex("FFFFFFFFFFFFFFFF");
    // The carry runs through both limbs and adds a third. The decrement after it works in place
    // and must drop that limb again. The leading 0 in the text comes from Hex writing whole bytes.
    SBigInc(r.get(), *a);
    EXPECT_EQ(Hex(*r), "010000000000000000");
    SBigDec(r.get(), *r);
    EXPECT_EQ(Hex(*r), "FFFFFFFFFFFFFFFF");
}

TEST(BigNumber, SmallValuesAndTests)
{
    Big a = New();
    // Starts at a value that is not expected, so a function that fails to write its output is
    // noticed.
    unsigned u = 7;
    EXPECT_TRUE(SBigIsZero(*a));
    EXPECT_TRUE(SBigIsEven(*a));
    SBigToUnsigned(*a, &u);
    EXPECT_EQ(u, 0u);
    SBigBitLen(*a, &u);
    EXPECT_EQ(u, 0u);

    SBigSetOne(a.get());
    EXPECT_TRUE(SBigIsOne(*a));
    EXPECT_TRUE(SBigIsOdd(*a));
    SBigSet2Exp(a.get(), 100);
    EXPECT_EQ(Hex(*a), "10000000000000000000000000");
    EXPECT_FALSE(SBigIsOne(*a));
    // Only the low 32 bits are returned, and in 2^100 they are all zero.
    SBigToUnsigned(*a, &u);
    EXPECT_EQ(u, 0u);

    // NOT complements only the limbs the number has.
    a = FromHex("F0000000FFFF0000");
    SBigNot(a.get(), *a);
    EXPECT_EQ(Hex(*a), "0FFFFFFF0000FFFF");

    // The expected values are bit lengths, the digits needed to write the value in binary: 3 is 11
    // and gives 2, 4 is 100 and gives 3, and 0 gives 0.
    struct {
        unsigned long long value;
        unsigned bits;
    } logs[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {0xFFFFFFFFull, 32}, {1ull << 32, 33}, {~0ull, 64}};
    for (auto& c : logs)
        EXPECT_EQ(Corvenal::log2i_ceiling(c.value), c.bits) << c.value;
}

TEST(BigNumber, DivisionByZeroFailsAndLeavesTheResult)
{
    // 0x77 serves as a marker in r. Each call below must return false without touching it, even
    // where it might have begun to compute.
    Big a = FromHex("123456789ABCDEF0123"), zero = New(), r = FromHex("77");
    Big seed = New();
    EXPECT_FALSE(SBigDiv(r.get(), *a, *zero));
    EXPECT_FALSE(SBigMod(r.get(), *a, *zero));
    EXPECT_FALSE(SBigPowMod(r.get(), *a, *a, *zero));
    EXPECT_FALSE(SBigMulMod(r.get(), *a, *a, *zero));
    EXPECT_FALSE(SBigInvMod(r.get(), *a, *zero));
    EXPECT_FALSE(SBigRand(r.get(), *zero, seed.get()));
    EXPECT_EQ(Hex(*r), "77");

    // No inverse where the gcd is not 1.
    Big six = FromHex("6"), nine = FromHex("9");
    EXPECT_FALSE(SBigInvMod(r.get(), *six, *nine));
    EXPECT_EQ(Hex(*r), "77");

    // x^0 is 1, reduced by the modulus.
    Big one = FromHex("1"), m = FromHex("1000");
    ASSERT_TRUE(SBigPowMod(r.get(), *a, *zero, *m));
    EXPECT_EQ(Hex(*r), "01");
    // Modulo 1 the only residue is 0, so even the starting value 1 of an empty product has to be
    // reduced.
    ASSERT_TRUE(SBigPowMod(r.get(), *a, *zero, *one));
    EXPECT_TRUE(SBigIsZero(*r));
}

TEST(BigNumber, ByteForm)
{
    Big a = New();
    const unsigned char* p = nullptr;
    unsigned size = 9;
    // Zero has no bytes, but the pointer must still not be null.
    SBigToBinaryPtr(a.get(), &p, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(p, nullptr);

    a = FromHex("0100");
    // Bytes come out least significant first and without padding to a full limb: 0x0100 is two
    // bytes, 00 then 01.
    SBigToBinaryPtr(a.get(), &p, &size);
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x01);

    // High zero bytes of the input are not part of the number.
    const unsigned char in[] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0, 0, 0, 0};
    SBigFromBinary(a.get(), in, sizeof in);
    EXPECT_EQ(Hex(*a), "EF12345678");
    unsigned char out[8];
    // The filler shows whether a byte past the given limit is written.
    std::memset(out, 0xAA, sizeof out);
    unsigned written = 0;
    // With room for 3 of the 5 bytes, the low three are stored and the count is what was written,
    // not what was needed.
    SBigToBinaryBuffer(*a, out, 3, &written);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0x78, 0x56, 0x34, 0xAA}));

    std::vector<unsigned char> vec{1, 2};
    // The flag chooses between appending and replacing: true keeps the 2 old bytes in front of the
    // 5 new ones, false leaves just the 5.
    SBigToBinaryArray(*a, &vec, true);
    EXPECT_EQ(vec, (std::vector<unsigned char>{1, 2, 0x78, 0x56, 0x34, 0x12, 0xEF}));
    SBigToBinaryArray(*a, &vec, false);
    EXPECT_EQ(vec.size(), 5u);
}

// The stream form is the byte count in base 255, then the mark 0xFF, then the bytes of the number,
// low byte first. Digits run from 0 to 254, so a digit can never be mistaken for the mark.
TEST(BigNumber, StreamFormRoundTripsAtEveryLength)
{
    std::mt19937_64 rng(99);
    Big a = New(), b = New();
    // The length prefix grows a digit at 255 and at 255^2 bytes.
    for (unsigned bytes : {0u, 1u, 2u, 254u, 255u, 256u, 300u, 1000u, 65024u, 65025u, 65026u}) {
        // 65024 is 254 + 254 x 255, the largest count with two digits. 65025 is 255^2 and needs
        // three: 0, 0, 1.
        a = Random(rng, bytes * 8);
        std::vector<unsigned char> form;
        SBigToStreamArray(*a, &form, false);
        form.push_back(0x5A); // trailing data that is not part of the number
        unsigned used = 0;
        SBigFromStream(b.get(), form.data(), static_cast<unsigned>(form.size()), &used);
        // The reader must stop at the end of the number and report its size without the extra
        // byte, so that a caller can go on reading from there.
        EXPECT_EQ(used, form.size() - 1) << bytes;
        EXPECT_EQ(SBigCompare(*a, *b), 0) << bytes;

        const unsigned char* p = nullptr;
        unsigned size = 0;
        SBigToStreamPtr(a.get(), &p, &size);
        EXPECT_EQ(std::vector<unsigned char>(p, p + size), std::vector<unsigned char>(form.begin(), form.end() - 1));
    }

    a = FromHex("BEEF");
    unsigned char out[8];
    unsigned written = 0;
    SBigToStreamBuffer(*a, out, sizeof out, &written);
    ASSERT_EQ(written, 4u);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0x02, 0xFF, 0xEF, 0xBE}));

    // 300 bytes: 300 = 45 + 1 x 255, least significant digit first.
    a = Random(rng, 300 * 8);
    std::vector<unsigned char> form;
    SBigToStreamArray(*a, &form, false);
    EXPECT_EQ(form[0], 45);
    EXPECT_EQ(form[1], 1);
    EXPECT_EQ(form[2], 0xFF);
}

TEST(BigNumber, StreamReaderStaysWithinItsInput)
{
    // Each case gives the input, the bytes the reader must report as used, and the value. When the
    // count promises more than is there, the reader takes what remains: 05 FF 01 02 asks for 5
    // bytes, gets 2, and yields 0201 with 4 used. The nine-digit count is close to 255^9, which
    // does not fit in 64 bits, so it must not wrap to a small number.
    struct Case {
        std::vector<unsigned char> in;
        unsigned used;
        const char* hex;
    } cases[] = {
        {{}, 0, "0"},
        {{0x03, 0x01}, 2, "0"},                           // no mark
        {{0xFF}, 1, "0"},                                 // empty number
        {{0x05, 0xFF, 0x01, 0x02}, 4, "0201"},            // count beyond the input
        {{0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0x07}, 11, "07"}, // huge count
        {{0x00, 0x00, 0x00, 0x01, 0xFF, 0x09}, 6, "09"},
        {{0x01, 0xFF, 0x09, 0x08}, 3, "09"},
    };
    Big a = New();
    for (auto& c : cases) {
        unsigned used = 99;
        // For the empty case data() may be null, and the size of 0 is what keeps the reader from
        // using it.
        SBigFromStream(a.get(), c.in.data(), static_cast<unsigned>(c.in.size()), &used);
        EXPECT_EQ(used, c.used) << c.hex;
        EXPECT_EQ(Hex(*a), c.hex);
    }
}

TEST_F(BigNumberOracle, DecimalTextMatchesOpenSsl)
{
    Big a = New(), b = New();
    for (unsigned bits : {0u, 1u, 29u, 30u, 64u, 100u, 1000u, 4096u}) {
        a = Random(m_rng, bits, AnyShape());
        // OpenSSL allocates this string, so it is released with OPENSSL_free after its last use in
        // the round.
        char* want = BN_bn2dec(ToBn(*a).get());
        const char* text = nullptr;
        SBigToStrPtr(a.get(), &text);
        EXPECT_STREQ(text, want);
        SBigFromStr(b.get(), want);
        EXPECT_EQ(SBigCompare(*a, *b), 0) << want;

        std::vector<char> vec;
        SBigToStrArray(*a, &vec, false);
        EXPECT_STREQ(vec.data(), want);
        OPENSSL_free(want);
    }

    a = FromHex("3039"); // 12345
    char buf[4];
    // The size includes the terminating zero: 4 chars hold the leading digits 123, and a size of 1
    // leaves room for an empty string only.
    SBigToStrBuffer(*a, buf, sizeof buf);
    EXPECT_STREQ(buf, "123");
    SBigToStrBuffer(*a, buf, 1);
    EXPECT_STREQ(buf, "");
    SBigFromStr(a.get(), "1000000000000000000000");
    EXPECT_EQ(Hex(*a), "3635C9ADC5DEA00000");
}

TEST(BigNumber, PrimalityOfSmallAndChosenNumbers)
{
    struct {
        const char* hex;
        bool prime;
    } cases[] = {
        {"0", false}, {"1", false}, {"2", false}, // 2 is refused by the even rule
        {"3", true}, {"9", false}, {"3FD", true},  // 1021
        {"3FF", false},                             // 1023
        {"407", true},                              // 1031: 7^515 = -1 (mod 1031)
        {"409", true},                              // 1033
        {"A051", false},                            // 41041, a Carmichael number
        {"13251481", false},                        // 321197185, a Carmichael number
        {"C8D1", false},                            // 51409 = 101 x 509
        {"1B1BC5", true},                           // 1776581
        {"10403F", false},                          // 1031 x 1033
        {"2A4495BA9", false},                       // 1237 x 2473 x 3709: Carmichael, above the trial divisors
        {"FFFFFFFB", true},                         // 2^32 - 5
        {"1FFFFFFFFFFFFFFF", true},                 // 2^61 - 1
        {"FFFFFFFFFFFFFFC5", true},                 // 2^64 - 59
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", true}, // 2^128 - 159
    };
    // A Carmichael number passes Fermat's test for every base that shares no factor with it, so
    // a^(n-1) = 1 alone proves nothing. The one built from 1237, 2473 and 3709 has no small factor
    // to give it away either, and a stronger test has to reject it.
    for (auto& c : cases) {
        Big a = FromHex(c.hex);
        EXPECT_EQ(SBigIsPrime(*a), c.prime) << c.hex;
    }
}

TEST_F(BigNumberOracle, PrimalityMatchesOpenSsl)
{
    Big a = New(), p = New(), q = New();
    int primes = 0;
    // Starting at 11 bits keeps out 2, which OpenSSL calls prime and SBigIsPrime refuses.
    for (unsigned bits : {11u, 16u, 31u, 48u, 64u, 100u, 256u, 512u}) {
        for (int round = 0; round < 40; ++round) {
            a = Random(m_rng, bits);
            Bn ra = ToBn(*a);
            bool want = BN_check_prime(ra.get(), m_ctx.get(), nullptr) == 1;
            EXPECT_EQ(SBigIsPrime(*a), want) << Hex(*a);
            primes += want;
        }
    }
    // Without a single prime among the samples, the loop would have checked rejection only.
    EXPECT_GT(primes, 0);

    // Products of two primes above the trial divisors.
    Bn bp(BN_new()), bq(BN_new());
    // These primes come from OpenSSL's own generator, not from m_rng, so they differ from run to
    // run. Their products have no small factor, so trial division cannot reject them.
    for (int round = 0; round < 5; ++round) {
        BN_generate_prime_ex(bp.get(), 96, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(bq.get(), 96, 0, nullptr, nullptr, nullptr);
        p = FromBn(bp.get());
        q = FromBn(bq.get());
        EXPECT_TRUE(SBigIsPrime(*p));
        SBigMul(a.get(), *p, *q);
        EXPECT_FALSE(SBigIsPrime(*a));
    }
}

TEST_F(BigNumberOracle, FindPrimeGivesPrimesOfTheAskedSize)
{
    Big r = New(), e = FromHex("10001"), three = FromHex("3"), one = FromHex("1"), pm1 = New(), g = New();
    for (unsigned bits : {3u, 4u, 5u, 8u, 17u, 32u, 33u, 64u, 128u, 256u, 512u}) {
        for (const BigData* exp : {one.get(), three.get(), e.get()}) {
            Big seed = Random(m_rng, bits + 20);
            // With 4 bits and the top two set, the range is 12 to 15 and its only prime is 13.
            // Exponent 3 rules that out because 12 is divisible by 3, so failure is a correct
            // answer there.
            if (!SBigFindPrime(r.get(), bits, *seed, *exp)) {
                // Only tiny ranges can run out of candidates.
                EXPECT_LT(bits, 8u) << Hex(*exp);
                continue;
            }
            unsigned len = 0;
            SBigBitLen(*r, &len);
            EXPECT_EQ(len, bits);
            Big top = New();
            // Two primes of n bits that both start with 11 are each at least 3/4 of 2^n. Their
            // product is then at least 9/16 of 2^(2n) and has exactly 2n bits.
            SBigShr(top.get(), *r, bits - 2);
            EXPECT_EQ(Hex(*top), "03") << "top two bits set";
            EXPECT_EQ(BN_check_prime(ToBn(*r).get(), m_ctx.get(), nullptr), 1) << Hex(*r);
            if (!SBigIsOne(*exp)) {
                // The prime less one must share no factor with the exponent, as an RSA key needs
                // for its private exponent to exist. Exponent 1 meets this with any prime.
                SBigDec(pm1.get(), *r);
                SBigGcd(g.get(), *pm1, *exp);
                EXPECT_TRUE(SBigIsOne(*g)) << Hex(*r);
            }
        }
    }

    Big seed = FromHex("12345");
    EXPECT_FALSE(SBigFindPrime(r.get(), 2, *seed, *one));
    Big even = FromHex("4"), zero = New();
    // An odd prime less one is even, so it shares the factor 2 with exponent 4. For exponent 0 the
    // gcd is the prime less one itself, which is not 1 here. Neither search can succeed.
    EXPECT_FALSE(SBigFindPrime(r.get(), 64, *seed, *even));
    EXPECT_FALSE(SBigFindPrime(r.get(), 64, *seed, *zero));
    // 3 bits: 7 is the only candidate, and 7 - 1 shares the factor 3.
    EXPECT_FALSE(SBigFindPrime(r.get(), 3, *seed, *three));
    ASSERT_TRUE(SBigFindPrime(r.get(), 3, *seed, *one));
    EXPECT_EQ(Hex(*r), "07");
}

TEST(BigNumber, RandStaysBelowItsRangeAndFollowsItsSeed)
{
    Big range = FromHex("3B9ACA07"), r = New(), seedA = New(), seedB = New();
    std::vector<std::string> first, again;
    for (int i = 0; i < 50; ++i) {
        // The seed is passed as a pointer because each call moves it on, which is why repeated
        // calls with one seed give different numbers.
        ASSERT_TRUE(SBigRand(r.get(), *range, seedA.get()));
        EXPECT_LT(SBigCompare(*r, *range), 0);
        first.push_back(Hex(*r));
    }
    for (int i = 0; i < 50; ++i) {
        SBigRand(r.get(), *range, seedB.get());
        again.push_back(Hex(*r));
    }
    EXPECT_EQ(first, again); // an empty seed starts from the same state
    // unique removes adjacent duplicates only, so the list is sorted first, and this happens after
    // the comparison above, which depends on the order of the draws.
    std::sort(first.begin(), first.end());
    EXPECT_GT(std::unique(first.begin(), first.end()) - first.begin(), 45);

    // Every residue of a small range turns up, also for a multi-limb range.
    Big ten = FromHex("A");
    std::vector<int> seen(10);
    // 500 draws over 10 values give about 50 each, so a count of 20 or less points to a skewed
    // mapping rather than to chance.
    for (int i = 0; i < 500; ++i) {
        SBigRand(r.get(), *ten, seedA.get());
        unsigned v = 0;
        SBigToUnsigned(*r, &v);
        // ASSERT guards the index into seen, which has just 10 entries.
        ASSERT_LT(v, 10u);
        ++seen[v];
    }
    for (int n : seen)
        EXPECT_GT(n, 20);
    // The range is one above a power of two, so about half of all numbers with its bit length lie
    // outside it. Merely cutting a draw to that length would soon fail here.
    Big wide = FromHex("1000000000000000000000000000000001");
    for (int i = 0; i < 20; ++i) {
        SBigRand(r.get(), *wide, seedA.get());
        EXPECT_LT(SBigCompare(*r, *wide), 0);
    }
}
