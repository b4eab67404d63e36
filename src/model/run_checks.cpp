// model/run_checks.cpp: the size and shot checks every backend makes before its library allocates.
#include "model/run_checks.hpp"
#include "pyglue/numbers.hpp"
#include "pyglue/support.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

namespace model {

using namespace pyglue;

namespace {

// Turns sizes known in advance into Python exceptions before the work starts. The state, result
// and big-integer checks all go through check_memory, which multiplies with saturation and
// compares the product with available_memory, read afresh on each call. This constant serves both
// as "no limit known" and as the saturated product, so an overflowing request exceeds every limit
// below it instead of wrapping to a small number.
constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();

/// MemAvailable of /proc/meminfo, or the physical memory size where that file is missing.
uint64_t system_available() {
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        // The file counts in units of 1024 bytes, although it labels them kB.
        if (found) return uint64_t(kib) * 1024;
    }
    // sysconf returns -1 for a value it cannot give, so both are tested before the casts to
    // unsigned.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : unlimited;
}

/// What remains of the address-space limit: the limit less the size of the address space in use.
uint64_t address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // The first field of statm is the total virtual size in pages, the quantity RLIMIT_AS bounds.
    const uint64_t used = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
    // Clamped at 0, since the unsigned difference would wrap to a huge allowance once usage
    // reaches the limit.
    return used < limit.rlim_cur ? uint64_t(limit.rlim_cur) - used : 0;
}

/// a * b, saturated.
uint64_t times(uint64_t a, uint64_t b) { return b && a > unlimited / b ? unlimited : a * b; }

std::string bytes_text(uint64_t bytes) {
    return bytes == unlimited ? std::string("more than 2**64") : std::to_string(bytes);
}

}  // namespace

uint64_t available_memory() {
    const uint64_t system = system_available(), left = address_space_left();
    return system < left ? system : left;
}

void check_qubit_limit(int64_t n_qubits, int64_t max_qubits) {
    if (n_qubits > max_qubits)
        raise(PyExc_ValueError, "Circuit has " + std::to_string(n_qubits) + " qubits, more than the " +
                                    std::to_string(max_qubits) + " this backend supports");
}

void check_memory(uint64_t count, uint64_t bytes_per_item, const std::string& subject, const char* purpose) {
    const uint64_t needed = times(count, bytes_per_item), available = available_memory();
    if (needed > available)
        raise(PyExc_MemoryError, subject + " " + bytes_text(needed) + " bytes" + purpose + ", more than the " +
                                     std::to_string(available) + " bytes of memory available");
}

void check_at_most(const char* name, int64_t value, int64_t limit) {
    if (value > limit)
        raise(PyExc_ValueError,
              std::string(name) + " must be at most " + std::to_string(limit) + ", got " + std::to_string(value));
}

nb::object power_of_two(nb::handle n) {
    nb::object two = nb::int_(2);
    // Floats and other non-int exponents take Python's own power, with its results and errors.
    if (!PyLong_Check(n.ptr())) return power(two, n);
    int overflow = 0;
    const long long e = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // -1 is also a valid exponent, so only a pending exception marks a failure.
    if (e == -1 && PyErr_Occurred()) throw nb::python_error();
    // Negative exponents, even those below 64 bits, give a float in Python, and small ones need no
    // check.
    if (overflow < 0 || (!overflow && e < 64)) return power(two, n);
    // 2**e has e + 1 bits: e = 64 gives 65 bits, checked as 65 / 8 + 1 = 9 bytes.
    const uint64_t bits = overflow ? unlimited : uint64_t(e) + 1;
    check_memory(bits / 8 + 1, 1, "2**" + str(n) + " needs");
    return nb::int_(1) << n;  // linear in n, where 2**n squares
}

void check_state_memory(int64_t n_qubits, uint64_t bytes_per_amplitude) {
    if (n_qubits < 0) return;
    // Shifting a 64-bit value by 64 or more is undefined, so such counts saturate. 30 qubits at 16
    // bytes give 2**30 * 16 = 17179869184 bytes.
    const uint64_t amplitudes = n_qubits >= 64 ? unlimited : uint64_t(1) << n_qubits;
    check_memory(amplitudes, bytes_per_amplitude, "A state of " + std::to_string(n_qubits) + " qubits needs");
}

void check_shots(int64_t shots) {
    if (shots < 0) raise(PyExc_ValueError, "shots must be non-negative, got " + std::to_string(shots));
}

void check_result_memory(int64_t shots, uint64_t rows, uint64_t bytes_per_row) {
    check_memory(rows, bytes_per_row, std::to_string(shots) + " shots need", " for their results");
}

}  // namespace model
