/*
 * Turns a host's domain into its ASCII form. ASCII input is only lower-cased. Input with any byte
 * at or above 0x80 first has invalid UTF-8 replaced, then goes through ICU's UTS #46 mapping.
 * Whichever path runs, the result must be non-empty and free of forbidden domain bytes. Idna opens
 * one UTS #46 object from a binding and closes it when destroyed, and the free domain_to_ascii
 * shares one process-wide Idna built on the process's ICU binding.
 */
#include "url/idna.h"

#include <cstdint>
#include <utility>

#include "url/host.h"
#include "url/percent_encoding.h"

namespace tavik::url {

namespace {

// Every rejection from ICU reports this one text, whatever UTS #46 error caused it.
const char* const kInvalidDomain = "invalid URL: invalid domain name";

constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// An ASCII domain is only lower-cased, "xn--" labels included: browsers keep
// such hosts as written even when the label is not valid Punycode.
bool needs_full_mapping(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// Forbidden domain code points: the forbidden host ones, C0 controls, '%' and DEL.
bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b <= 0x1f || b == '%' || b == 0x7f;
}

}  // namespace

// With a failed binding, icu_ and uts46_ both stay null, so map fails and only ASCII domains
// convert.
Idna::Idna(const IcuBinding& icu) {
    if (!icu) return;
    icu_ = &*icu;
    UErrorCode status = U_ZERO_ERROR;
    // Hyphen and DNS-length rules stay off: the URL Standard does not apply them.
    uts46_ =
        icu_->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    // A failed status can still come with an object; closing it means a null uts46_ alone marks
    // IDNA as unavailable.
    if (U_FAILURE(status) && uts46_ != nullptr) {
        icu_->close_idna(uts46_);
        uts46_ = nullptr;
    }
}

// icu_ is set before uts46_ can be, so it is non-null whenever uts46_ is.
Idna::~Idna() {
    if (uts46_ != nullptr) icu_->close_idna(uts46_);
}

std::expected<std::string, std::string> Idna::map(std::string_view domain) const {
    if (uts46_ == nullptr) return std::unexpected(std::string("invalid URL: IDNA is unavailable"));
    // The starting capacity is twice the input plus 64 bytes; Punycode for a long non-ASCII name
    // can outgrow it, which the overflow branch handles.
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length =
            icu_->name_to_ascii_utf8(uts46_, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU still reports the needed length, so the buffer is resized to that plus
        // one and the call repeated once. A second overflow leaves the loop and counts as an
        // invalid domain.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        // Hyphen and length errors are masked off, so a label like "ab--c" still passes; any other
        // UTS #46 error rejects the domain.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
            return std::unexpected(std::string(kInvalidDomain));
        }
        // Drops the unused capacity; length counts only the bytes written.
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::unexpected(std::string(kInvalidDomain));
}

std::expected<std::string, std::string> Idna::domain_to_ascii(std::string_view domain) const {
    std::string ascii;
    if (needs_full_mapping(domain)) {
        auto mapped = map(sanitize_utf8(domain));
        if (!mapped) return mapped;
        ascii = std::move(*mapped);
    } else {
        ascii.reserve(domain.size());
        for (char c : domain)
            ascii += ascii_lower(c);
    }
    // Either path can give an empty string; for example, an empty input lower-cases to nothing.
    if (ascii.empty()) return std::unexpected(std::string("invalid URL: empty host"));
    // Checked after mapping, so a forbidden byte that ICU produces is caught as well as one typed
    // in ASCII.
    for (char c : ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::unexpected(std::string("invalid URL: forbidden character in host"));
        }
    }
    return ascii;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    // Never destroyed, as the binding it uses.
    static const Idna* const idna = new Idna(process_icu());
    return idna->domain_to_ascii(domain);
}

}  // namespace tavik::url
