// KnownIds: what a backend may ask of the drive's record of the items it has
// listed (the cache database above it), without knowing that record: the
// identifier last seen at a path, and a better identifier for an item the
// record already holds. Backends that address items by identifier use it to
// resolve a path they did not list themselves (a shared drive's folder, the
// parent of a change-feed entry) and to store the root's real identifier once
// the server names it. The engine passes its cache database; tests may pass
// nothing, and a backend then works without the record.
#pragma once

#include <optional>
#include <string>

class KnownIds {
public:
    virtual ~KnownIds() = default;
    // The identifier of the item recorded at `path` ("" is the drive's top),
    // or nothing when the record holds no item there.
    virtual std::optional<std::string> known_id(const std::string& path) = 0;
    // Gives the item recorded at `path` the identifier `id`; a path the
    // record does not hold stays unrecorded.
    virtual void replace_known_id(const std::string& path, const std::string& id) = 0;
};
