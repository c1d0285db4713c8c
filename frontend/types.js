// The records the page receives from the window and sends to it, as the type checker knows them.
// Declared once, here; the page's scripts refer to them with `import("./types.js").Name`. This
// file holds types only: it is not served and nothing imports it at run time.
//
// Optional fields are left out of the JSON when absent. Numbers the daemon writes as unsigned
// 64-bit values arrive as JavaScript numbers.

// ----- Failures -----------------------------------------------------------------------------

/**
 * The daemon's error, as a rejected command delivers it: the variant name and its named text
 * fields, or one text for "Io" and "Serialization".
 * @typedef {object} CoreError
 * @property {CoreErrorCode} error
 * @property {CoreErrorDetails | string} details
 */

/**
 * @typedef {"NotImplemented" | "DevCommandRefused" | "LockError" | "IpcError"
 *   | "AuthenticationFailed" | "NetworkBlockedByPolicy" | "InvalidArgument" | "Cancelled"
 *   | "Conflict" | "VerificationMismatch" | "StagingCleanupAfterMismatch" | "NotFound"
 *   | "NeedsUser" | "SigningFailed" | "SeedRejected" | "SelfUpdateBlocked" | "OwnerRelaunch"
 *   | "OwnerSupervised" | "UnresolvedTermination" | "Io" | "Serialization"} CoreErrorCode
 */

/**
 * The union of the variants' fields; each variant carries only its own (every one a text).
 * @typedef {object} CoreErrorDetails
 * @property {string} [command]       NotImplemented, DevCommandRefused, InvalidArgument, NeedsUser
 * @property {string} [work_order]    NotImplemented
 * @property {string} [message]       NotImplemented, IpcError, AuthenticationFailed,
 *                                    InvalidArgument, Conflict, UnresolvedTermination
 * @property {string} [reason]        DevCommandRefused, LockError, NetworkBlockedByPolicy,
 *                                    NeedsUser, SeedRejected, SelfUpdateBlocked
 * @property {string} [url]           NetworkBlockedByPolicy
 * @property {string} [operation_id]  Cancelled, VerificationMismatch, StagingCleanupAfterMismatch
 * @property {string} [artifact]      VerificationMismatch, StagingCleanupAfterMismatch
 * @property {string} [expected]      VerificationMismatch, StagingCleanupAfterMismatch
 * @property {string} [found]         VerificationMismatch, StagingCleanupAfterMismatch
 * @property {string} [cleanup]       StagingCleanupAfterMismatch
 * @property {string} [entity]        NotFound
 * @property {string} [id]            NotFound
 * @property {string} [step]          SigningFailed
 * @property {string} [detail]        SigningFailed
 * @property {string} [entry]         OwnerRelaunch, OwnerSupervised
 * @property {string} [version]       OwnerRelaunch, OwnerSupervised
 * @property {string} [instance_id]   UnresolvedTermination
 */

// ----- Events and snapshots -------------------------------------------------------------------

/**
 * The payload of "core-event".
 * @typedef {object} SequencedEvent
 * @property {string} epoch     the identity of the daemon's event stream
 * @property {number} sequence  orders the events within one epoch
 * @property {CoreEvent} event
 */

/**
 * @typedef {"InstanceStarted" | "InstanceStopped" | "InstanceCrashed" | "DownloadProgress"
 *   | "UpdateAvailable" | "UpdateInstalled" | "VerificationMismatch" | "NewsUpdated"
 *   | "SettingsChanged" | "SelfUpdateStatus" | "ReconciliationComplete" | "LockLost"
 *   | "SubscriptionGap" | "Heartbeat"} CoreEventType
 */

/**
 * One daemon event: its kind and that kind's fields (Heartbeat has none).
 * @typedef {object} CoreEvent
 * @property {CoreEventType} type
 * @property {EventData} [data]
 */

/**
 * The fields of the events the page reads (each kind carries only its own).
 * @typedef {object} EventData
 * @property {string} [operation_id]
 * @property {string} [instance_id]
 * @property {string} [game]
 * @property {string} [channel]
 * @property {string} [version]
 * @property {number} [generation]
 * @property {number} [bytes_downloaded]
 * @property {number} [total_bytes]
 * @property {number | null} [percent]
 * @property {number} [overall_bytes_downloaded]
 * @property {number} [overall_total_bytes]
 * @property {string} [candidate_digest]
 * @property {number} [release_sequence]
 * @property {number | null} [exit_code]
 * @property {string} [log_tail]
 * @property {number} [count]
 * @property {string} [state]
 * @property {string[]} [updated_keys]
 * @property {number} [from_sequence]
 * @property {number} [to_sequence]
 */

/**
 * DownloadProgress: per-file bytes (they start again at zero for each file) and, when the daemon
 * knows them, the whole operation's.
 * @typedef {object} DownloadProgress
 * @property {string} [operation_id]
 * @property {string} game
 * @property {string} channel
 * @property {number} bytes_downloaded
 * @property {number} total_bytes
 * @property {number | null} percent
 * @property {number} [overall_bytes_downloaded]
 * @property {number} [overall_total_bytes]
 */

/**
 * UpdateInstalled: `version` is a release sequence, never a manifest digest.
 * @typedef {object} UpdateInstalled
 * @property {string} [operation_id]
 * @property {string} game
 * @property {string} channel
 * @property {string} version
 * @property {number} [generation]
 */

/**
 * The answer of "snapshot" and the payload of "core-snapshot".
 * @typedef {object} SnapshotResponse
 * @property {GameSummary[]} games
 * @property {InstanceSummary[]} instances
 * @property {UpdateSummary[]} updates
 * @property {Settings} settings
 * @property {NewsItem[]} news
 * @property {string} epoch
 * @property {number} cursor  the sequence of the last event the snapshot already reflects
 * @property {string[]} recovery_barrier
 */

/**
 * The answer of "subscribe_since": the owner's acknowledgement with the catch-up snapshot, null
 * when the page is current.
 * @typedef {object} SubscribeSinceResponse
 * @property {boolean} subscribed
 * @property {string} epoch
 * @property {number} cursor
 * @property {number | null} gap_from
 * @property {number | null} gap_to
 * @property {SnapshotResponse | null} [snapshot]
 */

// ----- Games, updates, installs and instances -------------------------------------------------

/**
 * @typedef {object} GameSummary
 * @property {string} id
 * @property {string} name
 * @property {string[]} channels
 */

/** @typedef {{games: GameSummary[]}} ListGamesResponse */

/**
 * @typedef {object} UpdateSummary
 * @property {string} game
 * @property {string} channel
 * @property {string | null} current_version  the installed release sequence
 * @property {string} candidate_version       the release on offer
 * @property {boolean} has_update
 * @property {string} rollout_verdict         "check_failed" when the check failed
 * @property {boolean} [installed]            written only when true
 * @property {number} [last_checked]
 */

/** @typedef {{game: string, channel: string}} CheckUpdatesRequest */
/** @typedef {{updates: UpdateSummary[]}} CheckUpdatesResponse */

/**
 * @typedef {object} InstallUpdateRequest
 * @property {string} game
 * @property {string} channel
 * @property {string | null} version  the candidate release offered by the check
 * @property {string} operation_id
 */

/**
 * @typedef {object} InstallUpdateResponse
 * @property {string} [installed]   the installed manifest digest
 * @property {number} [generation]  the install generation
 */

/**
 * @typedef {object} LaunchRequest
 * @property {string} game
 * @property {string} channel
 * @property {string} profile
 * @property {string[]} extra_args
 * @property {string} operation_id
 * @property {string | null} expected_version      a manifest digest
 * @property {number | null} expected_generation
 */

/**
 * @typedef {object} LaunchResponse
 * @property {string} instance_id
 * @property {string} game
 * @property {string} channel
 * @property {string} profile
 * @property {number} pid
 * @property {string} version
 * @property {number} started_at
 * @property {string} [operation_id]
 */

/**
 * @typedef {object} InstanceSummary
 * @property {string} instance_id
 * @property {string} game
 * @property {string} channel
 * @property {string} profile
 * @property {number} pid
 * @property {"running" | "starting" | "stopped" | "crashed" | "failed" | "timeout" | string} status
 * @property {string} version_digest
 * @property {string} [window_title]
 */

/** @typedef {{instances: InstanceSummary[]}} ListInstancesResponse */
/** @typedef {{instance_id: string, stopped: boolean, exit_code: number | null}} StopInstanceResponse */
/** @typedef {{instance_id: string, focused: boolean}} FocusInstanceResponse */

/**
 * @typedef {object} CancelOperationResponse
 * @property {boolean} cancelled
 * @property {string} operation_id
 * @property {string} message
 * @property {unknown} committed  the committed install identity, or null
 */

/**
 * @typedef {object} VerifyFilesResponse
 * @property {string} game
 * @property {string} channel
 * @property {boolean} valid
 * @property {number} checked_files
 * @property {string[]} corrupt_files
 */

// ----- Settings --------------------------------------------------------------------------------

/**
 * The answer of "get_settings".
 * @typedef {object} Settings
 * @property {number} schema_version
 * @property {number} poll_minutes                   minutes
 * @property {number} download_bandwidth_limit_kbps  0: no limit
 * @property {boolean} tray_on_close
 * @property {string} rollout_enrollment
 * @property {Record<string, unknown>} per_game
 */

/**
 * The patch of "set_settings"; absent or null: unchanged.
 * @typedef {object} SetSettingsRequest
 * @property {number | null} [download_bandwidth_limit_kbps]
 * @property {boolean | null} [tray_on_close]
 * @property {number | null} [poll_minutes]
 */

// ----- News, migration and launcher updates ---------------------------------------------------

/**
 * @typedef {object} NewsItem
 * @property {string} id
 * @property {string} game
 * @property {string} kind
 * @property {string} title
 * @property {string} summary
 * @property {string | null} image_url
 * @property {string} [image_digest]
 * @property {string} [image_cache_path]  absolute path inside the news image cache
 * @property {number} published_at        Unix seconds
 * @property {string} link
 */

/**
 * @typedef {object} GetNewsResponse
 * @property {NewsItem[]} items  newest first
 * @property {boolean} rendered_from_cache
 * @property {number} last_updated  Unix seconds
 */

/** @typedef {{items: NewsItem[]}} GetImportantResponse */

/**
 * @typedef {object} MigrateExistingRequest
 * @property {string | null} source_home
 * @property {string | null} source
 * @property {string | null} source_kind
 * @property {boolean} dry_run
 * @property {unknown} manifest_fixture
 */

/**
 * @typedef {object} MigrateExistingResponse
 * @property {number} adoptable_files
 * @property {number} bytes_saved
 * @property {string[]} migrated
 * @property {unknown} already_migrated
 * @property {unknown} reverified
 */

/**
 * @typedef {object} SelfUpdateCheckResponse
 * @property {"update-available" | "up-to-date" | "check-failed" | "skipped-dev-run"} state
 * @property {string} current_version
 * @property {string | null} candidate_version
 * @property {string | null} release_notes
 * @property {boolean} [enrolled]
 * @property {boolean} [required]
 */

/**
 * @typedef {object} ApplySelfUpdateResponse
 * @property {"applying" | "up-to-date" | "skipped-dev-run" | "rolled-back"} state
 * @property {boolean} restart_required
 */

export {};
