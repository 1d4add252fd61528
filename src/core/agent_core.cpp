// The agent core library: agent loop, context, tokens, compaction, permissions.
