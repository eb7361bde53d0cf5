// The normalisations, by the names the Python layer passes: this table is the only place that
// ties a name to its code.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/target_local.hpp"

namespace legendre32 {

enum class normalisation : int { none = 0, ortho, sph, four_pi, schmidt };

struct norm_name {
    const char* name;
    normalisation norm;
};

// In the order the documentation lists them; none is spelt None in Python and has no name here.
inline constexpr norm_name norm_names[] = {
    {"ortho", normalisation::ortho},
    {"sph", normalisation::sph},
    {"4pi", normalisation::four_pi},
    {"schmidt", normalisation::schmidt},
};
inline constexpr std::size_t norm_name_count = sizeof norm_names / sizeof norm_names[0];

LEGENDRE_TARGET_LOCAL_BEGIN
// The normalisation called name, or false when there is none of that name.
inline bool find_norm(const char* name, normalisation* norm) {
    for (const norm_name& entry : norm_names)
        if (std::strcmp(entry.name, name) == 0) return *norm = entry.norm, true;
    return false;
}
LEGENDRE_TARGET_LOCAL_END

}  // namespace legendre32
