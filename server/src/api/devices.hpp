#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/accounts.hpp"
#include "server/src/api/mod.hpp"

// Encryption devices and their key packages: a directory of opaque key material that the
// clients of end-to-end-encrypted conversations publish and hand to one another.
namespace corvane::server::api::conversations {

inline constexpr std::size_t kMaxSignatureKeyBytes = 256;
inline constexpr std::size_t kMaxKeyPackageBytes = 16384;
inline constexpr std::size_t kMaxKeyPackagesPerDevice = 100;
inline constexpr std::size_t kMaxDevicesPerUser = 10;

// One listed device; `key_packages` is the stack's height, shown to the owner only.
struct DeviceListing {
    core::DeviceId id = 0;
    core::Device device;  // key packages left empty: only their number is ever shown
    std::optional<std::size_t> key_packages;
};

// The array of both list routes.
std::string devices_response(const std::vector<DeviceListing>& devices);

// POST /devices: 201 {"id":…}.
Reply register_device(AppState& state, Frame& frame);
// POST /devices/{id}/key-packages: 204; all of them or none.
Reply upload_key_packages(AppState& state, Frame& frame);
// GET /devices: the caller's own devices with their package counts.
Reply list_devices(AppState& state, Frame& frame);
// GET /members/{id}/devices.
Reply list_member_devices(AppState& state, Frame& frame);
// POST /key-packages/claim: one package (the newest) per listed device id.
Reply claim_key_packages(AppState& state, Frame& frame);

}  // namespace corvane::server::api::conversations
