// Anchor for the shared library; its code comes from the subsystem libraries.
