CREATE TABLE epg_sources (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    url VARCHAR(2048) NOT NULL,
    is_enabled {{BOOL}} NOT NULL DEFAULT {{TRUE}},
    last_imported_at {{TIMESTAMP}} NULL,
    last_error VARCHAR(1000) NULL,
    programmes_count {{INT}} NOT NULL DEFAULT 0,
    channels_matched {{INT}} NOT NULL DEFAULT 0,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE TABLE epg_programmes (
    id {{ID}},
    channel_id {{BIGINT}} NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
    starts_at {{TIMESTAMP}} NOT NULL,
    ends_at {{TIMESTAMP}} NOT NULL,
    title VARCHAR(500) NOT NULL,
    description {{TEXT}} NULL,
    category VARCHAR(255) NULL
);

CREATE INDEX epg_programmes_channel_id_starts_at_index ON epg_programmes (channel_id, starts_at);

CREATE INDEX epg_programmes_ends_at_index ON epg_programmes (ends_at)
