#pragma once

// Placeholder until the secure channel lands.

namespace velorin {

class SecureChannel {
public:
    bool closed() const { return closed_; }

private:
    bool closed_ = false;
};

}  // namespace velorin
