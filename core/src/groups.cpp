#include "groups.h"

namespace velorin {

bool Group::hasMember(const QString& peerId) const
{
    for (const auto& m : members)
        if (m.first == peerId)
            return true;
    return false;
}

}  // namespace velorin
