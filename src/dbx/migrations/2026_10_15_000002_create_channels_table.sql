CREATE TABLE channels (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    slug VARCHAR(64) NOT NULL,
    source_type {{TINYINT}} NOT NULL,
    source_url VARCHAR(2048) NULL,
    pull_mode {{TINYINT}} NOT NULL DEFAULT 1,
    source_args VARCHAR(1024) NULL,
    stream_key VARCHAR(64) NOT NULL,
    is_enabled {{BOOL}} NOT NULL DEFAULT {{TRUE}},
    is_public {{BOOL}} NOT NULL DEFAULT {{FALSE}},
    on_demand {{BOOL}} NOT NULL DEFAULT {{FALSE}},
    dvr_enabled {{BOOL}} NOT NULL DEFAULT {{FALSE}},
    dvr_retention_hours {{INT}} NOT NULL DEFAULT 72,
    group_title VARCHAR(255) NULL,
    logo_url VARCHAR(2048) NULL,
    epg_id VARCHAR(255) NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX channels_slug_unique ON channels (slug);

CREATE INDEX channels_is_enabled_index ON channels (is_enabled);

CREATE INDEX channels_source_type_index ON channels (source_type);

CREATE INDEX channels_sort_order_index ON channels (sort_order);

CREATE TABLE channel_transcode_profile (
    id {{ID}},
    channel_id {{BIGINT}} NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
    transcode_profile_id {{BIGINT}} NOT NULL REFERENCES transcode_profiles (id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX channel_transcode_profile_channel_id_transcode_profile_id_unique ON channel_transcode_profile (channel_id, transcode_profile_id)
