export const EventNames = Object.freeze({
  transcriptState: "transcript://state",
  transcriptSegments: "transcript://segments",
  transcriptLevel: "transcript://level",
  transcriptAudio: "transcript://audio",
  modelsProgress: "models://progress",
  overlayState: "overlay://state",
  overlayVisibility: "overlay://visibility",
  updateProgress: "update://progress",
});
