#include "server/src/base/setup_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "core/src/sha256.hpp"
#include "server/src/base/config.hpp"
#include "server/src/base/log.hpp"

namespace corvane::server {

namespace {

constexpr std::string_view kTarget = "corvane_server::setup";

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

SetupTokenCheck check_setup_token(const std::optional<std::string>& pending,
                                  const std::optional<std::string_view>& given) {
    if (!pending) return SetupTokenCheck::not_pending;
    if (!given) return SetupTokenCheck::missing;
    // Comparing digests keeps the time taken independent of where the texts differ.
    auto text = trim_unicode(*given);
    const auto want = core::sha256(*pending);
    const auto got = core::sha256(text);
    return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0 ? SetupTokenCheck::matches
                                                                    : SetupTokenCheck::wrong;
}

core::Result<void, std::error_code> write_setup_token_file(const std::filesystem::path& path, std::string_view token) {
    // Start-up refused anything but a regular file here; should a FIFO have taken its place since,
    // the open must not wait for its reader, and nothing but a regular file gets the token or a mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return core::Err{last_error()};
    if (struct stat info{}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return core::Err{std::make_error_code(std::errc::invalid_argument)};
    }
    // A file that existed keeps its old mode through O_TRUNC, so the mode is set again.
    if (::fchmod(fd, 0600) != 0) {
        auto ec = last_error();
        ::close(fd);
        return core::Err{ec};
    }
    std::string line{token};
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto ec = last_error();
            ::close(fd);
            return core::Err{ec};
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return core::Err{last_error()};
    return {};
}

core::Result<void, std::error_code> announce_setup_token(const std::optional<std::string>& token,
                                                         const Config& config) {
    if (!token) return {};
    if (!config.setup_token_file) {
        log::warn(kTarget, "Instanz ist noch nicht eingerichtet. Setup-Token für das erste Konto: {}", *token);
        return {};
    }
    auto written = write_setup_token_file(*config.setup_token_file, *token);
    if (!written) return core::Err{written.error()};
    log::warn(kTarget, "Instanz ist noch nicht eingerichtet. Setup-Token für das erste Konto steht in {}",
              display_lossy(config.setup_token_file->native()));
    return {};
}

void finish_setup(std::optional<std::string>& setup_token, const Config& config) {
    setup_token.reset();
    if (config.setup_token_file) {
        std::error_code ec;
        std::filesystem::remove(*config.setup_token_file, ec);  // a missing file is no error here
        if (ec) {
            log::warn(kTarget, "Setup-Token-Datei {} nicht gelöscht: {}",
                      display_lossy(config.setup_token_file->native()), ec.message());
        }
    }
    log::info(kTarget, "Instanz eingerichtet, Setup-Token ist verbraucht");
}

}  // namespace corvane::server
