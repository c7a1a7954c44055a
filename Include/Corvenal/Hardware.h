// Questions about the machine: processor counts, features, identification
// strings, clock rate and model. Values that cannot change are cached.
#pragma once

#include <cstdint>

namespace Corvenal::Hardware {

// Feature mask bits of GetProcessorFeatures.
constexpr unsigned k_featureMMX = 0x2;
constexpr unsigned k_featureSSE = 0x4;
constexpr unsigned k_featureSSE2 = 0x10;
constexpr unsigned k_featureAltivec = 0x20;
constexpr unsigned k_featureSSE3 = 0x80;
constexpr unsigned k_featureSSE4 = 0x100;

struct ProcessorFeatures {
    uint32_t model;
    uint32_t extModel;
    uint32_t family;
    uint32_t extFamily;
    uint32_t stepping;
    uint32_t signature;
    uint32_t one; // always 1
    uint32_t features;
    uint32_t cores;
    uint32_t threads;
    uint32_t packages;
};

int NumCores();      // physical cores available to the process
int NumHWThreads();  // hardware threads available to the process
int NumProcessors(); // processor packages, 1 when unknown
unsigned GetProcessorFeatures();
bool ExtendedProcessorFeatures(ProcessorFeatures& out);

int GetProcessorVendor(); // 1
// Each zero-fills buf when the value cannot be read.
void GetProcessorVendorString(char* buf, int size);
void GetProcessorBrandString(char* buf, int size);
void GetSystemModel(char* buf, int size);
void GetSystemManufacturer(char* buf, int size);

// The highest clock rate in hertz, 0 when unknown.
unsigned long long CpuSpeed();

} // namespace Corvenal::Hardware
