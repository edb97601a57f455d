// The volume.
