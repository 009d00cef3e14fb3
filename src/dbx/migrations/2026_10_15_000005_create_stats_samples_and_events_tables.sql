CREATE TABLE stats_samples (
    id {{ID}},
    channel_id {{BIGINT}} NULL REFERENCES channels (id) ON DELETE CASCADE,
    sampled_at {{TIMESTAMP}} NOT NULL,
    channels_online {{INT}} NOT NULL DEFAULT 0,
    viewers {{INT}} NOT NULL DEFAULT 0,
    ingress_kbps {{INT}} NOT NULL DEFAULT 0,
    egress_kbps {{INT}} NOT NULL DEFAULT 0,
    ingress_bytes {{BIGINT}} NOT NULL DEFAULT 0,
    egress_bytes {{BIGINT}} NOT NULL DEFAULT 0,
    cpu_percent {{DECIMAL51}} NULL,
    memory_percent {{DECIMAL51}} NULL
);

CREATE INDEX stats_samples_channel_id_sampled_at_index ON stats_samples (channel_id, sampled_at);

CREATE INDEX stats_samples_sampled_at_index ON stats_samples (sampled_at);

CREATE TABLE events (
    id {{ID}},
    level {{TINYINT}} NOT NULL,
    type VARCHAR(64) NOT NULL,
    channel_id {{BIGINT}} NULL REFERENCES channels (id) ON DELETE SET NULL,
    message VARCHAR(500) NOT NULL,
    created_at {{TIMESTAMP}} NOT NULL
);

CREATE INDEX events_created_at_index ON events (created_at);

CREATE INDEX events_channel_id_created_at_index ON events (channel_id, created_at)
