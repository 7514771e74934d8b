#pragma once

namespace velorin {

// Makes the C allocator keep freed memory for reuse instead of handing it back to the
// system after every burst. A file transfer allocates and frees 64 KiB blocks without
// pause; memory handed back costs a page fault per page when it is taken again, which
// measurably slows transfers. Programs call this once at the start of main.
void keepFreedMemory();

}  // namespace velorin
