/*
 * Keeps the directory of encryption devices in state.data: registering a device with its signature
 * key and first key packages, adding packages, listing devices, and claiming packages. The person
 * check runs under the community lock and device work under the data lock, each taken alone. A
 * device's packages form a stack: uploads append to its end and claims take from that end, one per
 * listed id. Other members see only a device's key; the package count is shown to its owner.
 */
#include "server/src/api/devices.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/src/community.hpp"
#include "core/src/forms/account_json.hpp"
#include "core/src/json/json.hpp"
#include "server/src/state/app_state.hpp"

namespace corvane::server::api::conversations {
namespace {

// `key_packages` may be left out, which registers the device with an empty stack.
struct RegisterDevice {
    core::Bytes signature_key;
    std::vector<core::Bytes> key_packages;
};
struct UploadKeyPackages {
    std::vector<core::Bytes> key_packages;
};
// The ids of the devices to claim from; the list is capped at kMaxKeyPackagesPerDevice (100)
// entries.
struct ClaimKeyPackages {
    std::vector<core::DeviceId> devices;
};

}  // namespace
}  // namespace corvane::server::api::conversations

namespace corvane::json {
using corvane::server::api::conversations::ClaimKeyPackages;
using corvane::server::api::conversations::RegisterDevice;
using corvane::server::api::conversations::UploadKeyPackages;
template <>
inline constexpr auto form<RegisterDevice> = record<RegisterDevice>(
    "RegisterDevice", field("signature_key", &RegisterDevice::signature_key, base64),
    field("key_packages", &RegisterDevice::key_packages, list_of(base64)).or_default());
template <>
inline constexpr auto form<UploadKeyPackages> = record<UploadKeyPackages>(
    "UploadKeyPackages", field("key_packages", &UploadKeyPackages::key_packages, list_of(base64)));
template <>
inline constexpr auto form<ClaimKeyPackages> =
    record<ClaimKeyPackages>("ClaimKeyPackages", field("devices", &ClaimKeyPackages::devices));
}  // namespace corvane::json

namespace corvane::server::api::conversations {
namespace {

ApiError too_many_packages() {
    return ApiError::invalid_input(fmt::format("höchstens {} Key Packages je Gerät", kMaxKeyPackagesPerDevice));
}

// Each package must be non-empty and at most 16384 bytes; an empty list passes.
bool packages_fit(const std::vector<core::Bytes>& packages) {
    return std::all_of(packages.begin(), packages.end(), [](const core::Bytes& p) {
        return !p.empty() && p.size() <= kMaxKeyPackageBytes;
    });
}

// Registration and claims: a member who is a person. Takes the community lock alone.
core::Result<void, ApiError> require_person(AppState& state, core::UserId user) {
    std::scoped_lock lock{state.community_mutex};
    const auto member = state.community.members.find(user);
    if (member == state.community.members.end()) return core::Err{ApiError::from_core(core::CoreError::not_member())};
    // Bots cannot register devices or claim packages; the error names the caller.
    if (member->second.profile.bot) return core::Err{ApiError::from_core(core::CoreError::bot_in_conversation(user))};
    return {};
}

// Under the data lock: the devices of one user in ascending id.
std::vector<DeviceListing> devices_of(const ServerData& data, core::UserId user, bool with_counts) {
    std::vector<DeviceListing> listed;
    for (const core::DeviceId id : data.devices.keys_of(user)) {
        const auto& device = data.devices.at(id);
        // The copy leaves the packages out; with_counts adds only their number.
        DeviceListing entry{id, core::Device{device.user, device.signature_key, device.created_ms, {}}, std::nullopt};
        if (with_counts) entry.key_packages = device.key_packages.size();
        listed.push_back(std::move(entry));
    }
    return listed;
}

}  // namespace

// Reserves about 128 bytes per device. The key_packages member is written only when set, so other
// members' devices come without it.
std::string devices_response(const std::vector<DeviceListing>& devices) {
    std::string body;
    body.reserve(32 + devices.size() * 128);
    json::Writer w{body};
    w.begin_array();
    for (const auto& entry : devices) {
        w.begin_object();
        w.key("id");
        w.number(entry.id);
        w.key("user");
        w.number(entry.device.user);
        json::write_base64_field(w, "signature_key", entry.device.signature_key);
        w.key("created_ms");
        w.number(entry.device.created_ms);
        if (entry.key_packages) {
            w.key("key_packages");
            w.number(*entry.key_packages);
        }
        w.end_object();
    }
    w.end_array();
    return body;
}

// Order: parse, person, signature key of 1 to 256 bytes, at most 100 packages, each within size,
// draw the id, then the per-user cap under the data lock. An id drawn here is spent even if the
// cap then refuses.
Reply register_device(AppState& state, Frame& frame) {
    auto read = read_json<RegisterDevice>(frame.body);
    if (!read) return core::Err{read.error()};
    auto& request = read.value();
    if (auto person = require_person(state, frame.user); !person) return core::Err{person.error()};
    if (request.signature_key.empty() || request.signature_key.size() > kMaxSignatureKeyBytes) {
        return core::Err{ApiError::invalid_input("ungültiger Signaturschlüssel")};
    }
    if (request.key_packages.size() > kMaxKeyPackagesPerDevice) return core::Err{too_many_packages()};
    if (!packages_fit(request.key_packages)) return core::Err{ApiError::invalid_input("ungültiges Key Package")};
    const core::DeviceId id = state.draw_id();

    std::scoped_lock lock{state.data_mutex};
    auto& devices = state.data.devices;
    // A user who already has 10 devices is refused an eleventh.
    if (devices.keys_of(frame.user).size() >= kMaxDevicesPerUser) {
        return core::Err{ApiError::invalid_input(fmt::format("höchstens {} Geräte je Konto", kMaxDevicesPerUser))};
    }
    state.data_dirty = true;
    devices.insert_or_assign(
        id, core::Device{frame.user, std::move(request.signature_key), now_ms(), std::move(request.key_packages)});

    std::string body = "{\"id\":" + std::to_string(id) + "}";
    return Answer::json(std::move(body), 201);
}

// Only the device's owner may add packages. Checking the count before appending keeps the cap
// across uploads: a device with 95 packages takes 5 more, but 6 are refused whole.
Reply upload_key_packages(AppState& state, Frame& frame) {
    auto read = read_json<UploadKeyPackages>(frame.body);
    if (!read) return core::Err{read.error()};
    auto& packages = read->key_packages;

    std::scoped_lock lock{state.data_mutex};
    state.data_dirty = true;
    auto device = state.data.devices.find(frame.id);
    // Someone else's device looks exactly like a missing one.
    if (device == state.data.devices.end() || device->second.user != frame.user) {
        return core::Err{ApiError::of(ErrorCode::not_found, "Gerät nicht gefunden")};
    }
    if (device->second.key_packages.size() + packages.size() > kMaxKeyPackagesPerDevice) {
        return core::Err{too_many_packages()};
    }
    if (!packages_fit(packages)) return core::Err{ApiError::invalid_input("ungültiges Key Package")};
    // The packages are moved onto the end of the stack, where claims take from.
    state.data.devices.update(device, [&](core::Device& d) {
        d.key_packages.insert(d.key_packages.end(), std::make_move_iterator(packages.begin()),
                              std::make_move_iterator(packages.end()));
    });
    return Answer::no_content();
}

Reply list_devices(AppState& state, Frame& frame) {
    std::vector<DeviceListing> listed;
    {
        std::scoped_lock lock{state.data_mutex};
        listed = devices_of(state.data, frame.user, true);
    }
    return Answer::json(devices_response(listed));
}

// The caller must be a member and the target must be one too. Counts are shown only when callers
// list themselves, as in list_devices.
Reply list_member_devices(AppState& state, Frame& frame) {
    {
        std::scoped_lock lock{state.community_mutex};
        if (!state.community.members.contains(frame.user)) {
            return core::Err{ApiError::from_core(core::CoreError::not_member())};
        }
        if (!state.community.members.contains(frame.id)) {
            return core::Err{ApiError::of(ErrorCode::not_found, "Mitglied nicht gefunden")};
        }
    }
    std::vector<DeviceListing> listed;
    {
        std::scoped_lock lock{state.data_mutex};
        listed = devices_of(state.data, frame.id, frame.id == frame.user);
    }
    return Answer::json(devices_response(listed));
}

// The list's length is checked before the person check. Unknown devices and empty stacks are
// skipped without an error, so the answer can hold fewer entries than asked. An id listed twice
// takes two packages from that device.
Reply claim_key_packages(AppState& state, Frame& frame) {
    auto read = read_json<ClaimKeyPackages>(frame.body);
    if (!read) return core::Err{read.error()};
    const auto& wanted = read->devices;
    if (wanted.size() > kMaxKeyPackagesPerDevice) return core::Err{ApiError::invalid_input("zu viele Geräte")};
    if (auto person = require_person(state, frame.user); !person) return core::Err{person.error()};

    struct Claimed {
        core::UserId user;
        core::DeviceId device;
        core::Bytes key_package;
    };
    std::vector<Claimed> claimed;
    {
        // All packages of one claim are taken under one hold, so two claims never get the same one.
        std::scoped_lock lock{state.data_mutex};
        for (const core::DeviceId id : wanted) {
            state.data_dirty = true;
            auto device = state.data.devices.find(id);
            if (device == state.data.devices.end() || device->second.key_packages.empty()) continue;
            state.data.devices.update(device, [&](core::Device& d) {
                // The last package is moved out and then removed, so it is handed out once only.
                claimed.push_back(Claimed{d.user, id, std::move(d.key_packages.back())});
                d.key_packages.pop_back();
            });
        }
    }

    // The answer is written after the lock is released, from the packages already taken out.
    std::string body;
    json::Writer w{body};
    w.begin_array();
    for (const auto& entry : claimed) {
        w.begin_object();
        w.key("user");
        w.number(entry.user);
        w.key("device");
        w.number(entry.device);
        json::write_base64_field(w, "key_package", entry.key_package);
        w.end_object();
    }
    w.end_array();
    return Answer::json(std::move(body));
}

}  // namespace corvane::server::api::conversations
