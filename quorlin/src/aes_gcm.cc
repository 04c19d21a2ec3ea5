// AES-128-GCM frame cipher (placeholder until frame protection lands).
