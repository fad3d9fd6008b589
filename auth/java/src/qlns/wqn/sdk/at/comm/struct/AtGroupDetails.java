package qlns.wqn.sdk.at.comm.struct;

/** What the library knows of a validated group. */
public class AtGroupDetails {
    private final String fullName;
    private final String comment;
    private final AtGroupId groupId;

    public AtGroupDetails(String fullName, String comment, AtGroupId groupId) {
        this.fullName = fullName;
        this.comment = comment;
        this.groupId = groupId;
    }

    public String getFullName() {
        return fullName;
    }

    public String getComment() {
        return comment;
    }

    public AtGroupId getGroupId() {
        return groupId;
    }
}
