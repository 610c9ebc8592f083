#include "cnumbers.h"

#include <cstdlib>

namespace cnum {

locale_t cLocale()
{
    // newlocale of "C" cannot fail for want of locale data; only memory could, and then the
    // process's own locale is the best that is left (uselocale of a null locale only asks).
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

Scope::Scope() : mPrevious(nullptr), mOwned(nullptr)
{
    // The thread's locale as it is now with only its numbers in the C form: the language of
    // the system's messages (strerror) and the character set stay the user's, as they are
    // outside the scope.
    const locale_t current = uselocale(static_cast<locale_t>(nullptr));
    if (const locale_t copy = duplocale(current)) {
        mOwned = newlocale(LC_NUMERIC_MASK, "C", copy);
        if (!mOwned)
            freelocale(copy);
    }
    if (const locale_t numbers = mOwned ? mOwned : cLocale())
        mPrevious = uselocale(numbers);
}

Scope::~Scope()
{
    if (mPrevious)
        uselocale(mPrevious);
    if (mOwned)
        freelocale(mOwned);
}

double toDouble(const char* text, char** end)
{
    if (const locale_t c = cLocale())
        return strtod_l(text, end, c);
    return std::strtod(text, end);
}

float toFloat(const char* text, char** end)
{
    if (const locale_t c = cLocale())
        return strtof_l(text, end, c);
    return std::strtof(text, end);
}

} // namespace cnum
