// The whole-file checksum layer: CRC-32 and MD5 of a stored file's plain
// bytes as they pass from the first byte to the last, stored in its block
// entry; or, in signature-check mode, the MD5 of a file read whole compared
// with the digest the signature table expects.
//
// Only bytes that continue what has passed so far count, so a file read out
// of order is checked only once its bytes have passed again in order.
#pragma once

#include <cstdint>

#include "Corvenal/Kalvo/FileHandle.h"
#include "Corvenal/Util/Digest.h"

namespace Corvenal::Kalvo {

struct ChecksumData {
    uint32_t crc = 0;
    Corvenal::Util::MD5 md5{};
    int64_t processed = 0;
    int64_t expectedSize = 0;
    void (ChecksumData::*checksum)(uint8_t const* data, unsigned amount) = nullptr;
    bool (ChecksumData::*finish)(KlvHandleRecord* rec) = nullptr;
    // Signature check: the name was not in the table; a mismatch was already
    // retried or reported for this handle.
    bool signatureMissing = false;
    bool retried = false;
    bool reported = false;

    void InitializeForCrc();
    void InitializeForMd5();
    void InitializeForCrcAndMd5();
    void InitializeAsSigningCheck(KlvHandleRecord* rec);
    void ResetRollingChecksum();
    bool UpdateRollingChecksum(KlvHandleRecord* rec, void const* data, int64_t position, int amount);
    // The part of a request at `position` that continues the processed prefix.
    bool FindDataThatNeedsChecksumming(void const* data, int64_t position, unsigned amount, uint8_t const*& out,
                                       unsigned& outAmount) const;

    void ChecksumCrc(uint8_t const* data, unsigned amount);
    void ChecksumMd5(uint8_t const* data, unsigned amount);
    void ChecksumCrcAndMd5(uint8_t const* data, unsigned amount);
    bool FinishCrc(KlvHandleRecord* rec);
    bool FinishMd5(KlvHandleRecord* rec);
    bool FinishCrcAndMd5(KlvHandleRecord* rec);
    bool FinishSigning(KlvHandleRecord* rec);
};

} // namespace Corvenal::Kalvo

namespace System_Kalvo {

bool checksum_open(Corvenal::Kalvo::Klvsystem* self, Corvenal::Kalvo::KlvParams* params);
bool checksum_close(Corvenal::Kalvo::Klvsystem* self, Corvenal::Kalvo::KlvParams* params);
bool checksum_read(Corvenal::Kalvo::Klvsystem* self, Corvenal::Kalvo::KlvParams* params);
bool checksum_write(Corvenal::Kalvo::Klvsystem* self, Corvenal::Kalvo::KlvParams* params);
bool checksum_setfilesize(Corvenal::Kalvo::Klvsystem* self, Corvenal::Kalvo::KlvParams* params);

// Fills the checksum template; the openers call it before they build a
// stack that holds the layer.
void EnsureChecksumLayer();

} // namespace System_Kalvo
