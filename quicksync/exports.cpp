// The deliverable is quicksync-core linked whole; its exports are listed in
// quicksync-decoder.exports.
