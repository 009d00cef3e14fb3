CREATE TABLE transcode_profiles (
    id {{ID}},
    name VARCHAR(255) NOT NULL,
    suffix VARCHAR(32) NOT NULL,
    video_codec {{TINYINT}} NOT NULL DEFAULT 2,
    width {{SMALLINT}} NULL,
    height {{SMALLINT}} NULL,
    video_bitrate_kbps {{INT}} NOT NULL DEFAULT 2000,
    fps {{TINYINT}} NULL,
    preset VARCHAR(32) NOT NULL DEFAULT 'veryfast',
    audio_codec {{TINYINT}} NOT NULL DEFAULT 2,
    audio_bitrate_kbps {{SMALLINT}} NOT NULL DEFAULT 128,
    extra_args {{TEXT}} NULL,
    deleted_at {{TIMESTAMP}} NULL,
    created_at {{TIMESTAMP}} NULL,
    updated_at {{TIMESTAMP}} NULL
);

CREATE UNIQUE INDEX transcode_profiles_suffix_unique ON transcode_profiles (suffix)
